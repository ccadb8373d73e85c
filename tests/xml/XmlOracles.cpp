// The oracle parsers behind XmlOracles.h.
#include "XmlOracles.h"

#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pugixml.hpp>

namespace xmltest {

// ---- libxml2

static void FromLibxml(xmlNodePtr n, CElem& e)
{
    e.name = reinterpret_cast<const char*>(n->name);
    for (xmlAttrPtr a = n->properties; a; a = a->next) {
        // The last argument asks for entity references to be replaced by their text. The returned
        // string is a new allocation, copied into attrs and then released with xmlFree; a null
        // result counts as an empty value.
        xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
        e.attrs.push_back({reinterpret_cast<const char*>(a->name), v ? reinterpret_cast<const char*>(v) : ""});
        xmlFree(v);
    }
    for (xmlNodePtr c = n->children; c; c = c->next) {
        const char* content = reinterpret_cast<const char*>(c->content ? c->content : BAD_CAST "");
        switch (c->type) {
        case XML_ELEMENT_NODE: {
            auto child = std::make_shared<CElem>();
            FromLibxml(c, *child);
            e.items.push_back({'E', "", child});
            break;
        }
        case XML_TEXT_NODE: AddText(e, content); break;
        case XML_CDATA_SECTION_NODE: e.items.push_back({'C', content, nullptr}); break;
        case XML_COMMENT_NODE: e.items.push_back({'M', content, nullptr}); break;
        // Other node types are left out of the tree. A reference to a declared entity is one, as
        // the parse options do not ask for substitution: the DOCTYPE row with &e; still gives "a"
        // and counts as accepted.
        default: break;
        }
    }
}

// Canonical root element, or "" when libxml2 refuses the document.
std::string LibxmlCanon(const std::string& text)
{
    // Without a recovery option a malformed document gives a null result. Messages are silenced
    // because refusal is an expected answer here, and network access is off.
    xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), "doc.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
        return "";
    std::string out;
    if (xmlNodePtr root = xmlDocGetRootElement(doc)) {
        CElem e;
        FromLibxml(root, e);
        out = Canon(e);
    }
    // The tree owns all its nodes, so it is freed only after Canon has made its own text.
    xmlFreeDoc(doc);
    return out;
}

// ---- expat

struct ExpatState {
    // The open elements, outermost first. The pointers stay valid while item lists grow, because
    // children are held by shared_ptr and only those pointers move; the first entry points to root
    // in this same object.
    std::vector<CElem*> stack;
    CElem root;
    bool haveRoot = false;
    bool inCdata = false;
};

std::string ExpatCanon(const std::string& text)
{
    XML_Parser p = XML_ParserCreate("UTF-8");
    ExpatState st;
    XML_SetUserData(p, &st);
    XML_SetElementHandler(
        p,
        [](void* u, const XML_Char* name, const XML_Char** atts) {
            auto* s = static_cast<ExpatState*>(u);
            CElem* e;
            if (s->stack.empty()) {
                e = &s->root;
                s->haveRoot = true;
            } else {
                auto child = std::make_shared<CElem>();
                s->stack.back()->items.push_back({'E', "", child});
                e = child.get();
            }
            e->name = name;
            // atts alternates names and values and ends with a null pointer, hence the step of
            // two.
            for (int i = 0; atts[i]; i += 2)
                e->attrs.push_back({atts[i], atts[i + 1]});
            s->stack.push_back(e);
        },
        [](void* u, const XML_Char*) { static_cast<ExpatState*>(u)->stack.pop_back(); });
    XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* s, int len) {
        auto* st = static_cast<ExpatState*>(u);
        if (st->stack.empty())
            return;
        CElem& e = *st->stack.back();
        // expat may deliver one run of characters in several calls. Inside a CDATA section the
        // last item is the one its start handler pushed, so the pieces are appended there;
        // otherwise AddText joins them.
        if (st->inCdata)
            e.items.back().text.append(s, size_t(len));
        else
            AddText(e, std::string(s, size_t(len)));
    });
    XML_SetCdataSectionHandler(
        p,
        [](void* u) {
            auto* st = static_cast<ExpatState*>(u);
            st->stack.back()->items.push_back({'C', "", nullptr});
            st->inCdata = true;
        },
        [](void* u) { static_cast<ExpatState*>(u)->inCdata = false; });
    XML_SetCommentHandler(p, [](void* u, const XML_Char* data) {
        auto* st = static_cast<ExpatState*>(u);
        // Comments outside the root are ignored, as the other two oracles also start at the root
        // element.
        if (!st->stack.empty())
            st->stack.back()->items.push_back({'M', data, nullptr});
    });
    // The final 1 marks the end of input, so elements still open are an error. On failure the
    // partly built tree is discarded and "" returned.
    bool ok = XML_Parse(p, text.data(), int(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok && st.haveRoot ? Canon(st.root) : "";
}

// ---- pugixml

static void FromPugi(const pugi::xml_node& n, CElem& e)
{
    e.name = n.name();
    for (const pugi::xml_attribute& a : n.attributes())
        e.attrs.push_back({a.name(), a.value()});
    for (const pugi::xml_node& c : n.children()) {
        switch (c.type()) {
        case pugi::node_element: {
            auto child = std::make_shared<CElem>();
            FromPugi(c, *child);
            e.items.push_back({'E', "", child});
            break;
        }
        case pugi::node_pcdata: AddText(e, c.value()); break;
        case pugi::node_cdata: e.items.push_back({'C', c.value(), nullptr}); break;
        case pugi::node_comment: e.items.push_back({'M', c.value(), nullptr}); break;
        default: break;
        }
    }
}

std::string PugiCanon(const std::string& text)
{
    pugi::xml_document doc;
    // parse_default drops comments, so they are requested explicitly. Naming the encoding turns
    // off its detection from the bytes.
    pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_comments,
                                               pugi::encoding_utf8);
    if (!r)
        return "";
    // This is the first element at the top level. Further ones are not refused: a, text, b is
    // accepted and read as a.
    pugi::xml_node root = doc.document_element();
    if (!root)
        return "";
    CElem e;
    FromPugi(root, e);
    return Canon(e);
}

} // namespace xmltest
