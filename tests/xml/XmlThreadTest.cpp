// Parses and builds on several threads at once: documents on different threads share nothing.
#include "xml/XmlNode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(XmlThreads, IndependentDocumentsOnManyThreads)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            std::string body;
            for (int i = 0; i < 20 + t * 10; ++i)
                body += "<item n=\"" + std::to_string(i) + "\">v" + std::to_string(t) + " &amp; w</item>";
            std::string text = "<?xml version=\"1.0\"?><list>" + body + "</list>";
            for (int round = 0; round < 100; ++round) {
                CXmlNode doc = CXmlNode::ParseString(text.c_str());
                CXmlNode list = XmlFindRoot(doc, "list");
                CXmlNode last = list.GetChildNodeByIndex("item", 19);
                std::string expect = "v" + std::to_string(t) + " & w";
                if (!last.GetText(0) || expect != last.GetText(0))
                    failures++;
                CXmlNode built = CXmlNode::CreateTopNode("list", 0);
                built.AddChild("item", 0, -1).AddText(expect.c_str(), -1);
                int length = 0;
                char* out = built.CreateString(0, &length);
                if (!out || std::string(out) != "<list><item>v" + std::to_string(t) + " &amp; w</item></list>")
                    failures++;
                XmlFreeString(out);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
