// A one-line dump of a CXmlNode tree for table-driven tests:
//   element      name[attr="v",flag]{item,item}    declaration ?name...    nameless top #
//   text         'text'   (', \ and bytes outside printable ASCII written as \xHH)
//   clear        !open|value|close
#pragma once

#include "xml/XmlNode.h"
#include "XmlQuote.h"

#include <cstdio>
#include <string>

namespace xmltest {

// Dumps node; sets *parentsOk to false when a child's parent link is not its parent.
inline std::string Dump(const CXmlNode& node, bool* parentsOk = nullptr)
{
    if (node.IsEmpty())
        return "(empty)";
    std::string out = node.IsDeclaration() ? "?" : "";
    out += (node.GetName() && *node.GetName()) ? node.GetName() : "#";
    if (node.GetAttributeCount() > 0) {
        out += "[";
        for (int i = 0; i < node.GetAttributeCount(); ++i) {
            const XmlAttrPair* a = node.GetAttribute(i);
            if (i)
                out += ",";
            out += a->name;
            if (a->value)
                out += "=" + Quote(a->value);
        }
        out += "]";
    }
    std::string items;
    for (int i = 0; i < node.GetItemCount(); ++i) {
        int index = 0;
        int kind = node.GetItem(i, &index);
        std::string item;
        if (kind == XML_ITEM_CHILD) {
            CXmlNode child = node.GetChildNodeAt(index);
            if (parentsOk && child.GetParent().Record() != node.Record())
                *parentsOk = false;
            item = Dump(child, parentsOk);
        } else if (kind == XML_ITEM_TEXT) {
            item = Quote(node.GetText(index));
        } else if (kind == XML_ITEM_CLEAR) {
            const XmlClearItem* c = node.GetClear(index);
            item = std::string("!") + c->open + "|" + c->value + "|" + c->close;
        } else {
            continue;
        }
        if (!items.empty())
            items += ",";
        items += item;
    }
    if (!items.empty())
        out += "{" + items + "}";
    return out;
}

} // namespace xmltest
