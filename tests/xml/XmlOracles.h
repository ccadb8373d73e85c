// Independent XML parsers (libxml2, expat, pugixml) reduced to one canonical tree text for the
// differential and round-trip tests. Kept apart from xml/XmlNode.h: expat's error names clash.
//   element  name[a='v',b='w']{item,item}   text 'x' (trimmed, whitespace-only dropped)
//   CDATA    !C|value                        comment  !M|value
#pragma once

#include "XmlQuote.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace xmltest {

struct CItem;
struct CElem {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<CItem> items;
};
struct CItem {
    char kind; // 'E' element, 'T' text, 'C' CDATA, 'M' comment
    std::string text;
    std::shared_ptr<CElem> elem;
};

inline std::string Trim(const std::string& s)
{
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Adds character data, merging it with a text just before it.
inline void AddText(CElem& e, const std::string& s)
{
    if (!e.items.empty() && e.items.back().kind == 'T')
        e.items.back().text += s;
    else
        e.items.push_back({'T', s, nullptr});
}

inline std::string Canon(const CElem& e)
{
    std::string out = e.name;
    if (!e.attrs.empty()) {
        out += "[";
        for (size_t i = 0; i < e.attrs.size(); ++i)
            out += (i ? "," : "") + e.attrs[i].first + "=" + Quote(e.attrs[i].second.c_str());
        out += "]";
    }
    std::string items;
    for (const CItem& it : e.items) {
        std::string one;
        if (it.kind == 'E') {
            one = Canon(*it.elem);
        } else if (it.kind == 'T') {
            std::string t = Trim(it.text);
            if (t.empty())
                continue;
            one = Quote(t.c_str());
        } else {
            one = std::string("!") + it.kind + "|" + it.text;
        }
        items += (items.empty() ? "" : ",") + one;
    }
    if (!items.empty())
        out += "{" + items + "}";
    return out;
}

// Canonical root element of text as each oracle reads it, or "" when it refuses the document.
std::string LibxmlCanon(const std::string& text);
std::string ExpatCanon(const std::string& text);
std::string PugiCanon(const std::string& text);

} // namespace xmltest
