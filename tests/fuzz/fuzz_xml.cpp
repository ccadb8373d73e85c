// ParseString on arbitrary bytes, then the writer and the lookups on whatever it returns.
#include "xml/XmlNode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size); // NUL-terminated copy
    XmlParseOutcome outcome{};
    CXmlNode doc = CXmlNode::ParseString(text.c_str(), nullptr, &outcome);
    if (outcome.error != XML_ERROR_NONE && outcome.error != XML_ERROR_NOT_CLOSED) {
        if (!doc.IsEmpty())
            std::abort(); // failed parses give the empty node
        return 0;
    }
    for (int formatted : {0, 1}) {
        int length = -1;
        char* out = doc.CreateString(formatted, &length);
        if (out) {
            if (std::strlen(out) != size_t(length))
                std::abort();
            // The writer's output parses again (whatever it gives), and keeps its root.
            CXmlNode again = CXmlNode::ParseString(out);
            (void)XmlFindRoot(again, "a");
            XmlFreeString(out);
        }
    }
    CXmlNode root = XmlFindRoot(doc, "a");
    int position = 0;
    while (!root.GetChildNode("b", &position).IsEmpty()) {
    }
    (void)root.GetText(0);
    // The same text with a tag selects an element.
    CXmlNode tagged = CXmlNode::ParseString(text.c_str(), "a", &outcome);
    CXmlNode kept = tagged.GetChildNodeAt(0);
    tagged = CXmlNode();
    (void)kept.GetName();
    return 0;
}
