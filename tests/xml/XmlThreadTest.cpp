// Parses and builds on several threads at once: documents on different threads share nothing.
#include "xml/XmlNode.h"

#include "runtime/OsaThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Eight threads each parse their own text and build their own document 100 times. Mismatches are
// only counted inside the threads, and the one check comes after all of them have ended.
TEST(XmlThreads, IndependentDocumentsOnManyThreads)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs;
        // failures is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([t, &failures] {
            std::string body;
            for (int i = 0; i < 20 + t * 10; ++i)
                body += "<item n=\"" + std::to_string(i) + "\">v" + std::to_string(t) + " &amp; w</item>";
            std::string text = "<?xml version=\"1.0\"?><list>" + body + "</list>";
            for (int round = 0; round < 100; ++round) {
                CXmlNode doc = CXmlNode::ParseString(text.c_str());
                CXmlNode list = XmlFindRoot(doc, "list");
                // Thread 0 writes 20 items, so index 19 is its last; thread 7 writes 90, and the
                // same index still exists there.
                CXmlNode last = list.GetChildNodeByIndex("item", 19);
                std::string expect = "v" + std::to_string(t) + " & w";
                // The null test comes first, as comparing a std::string with a null pointer is
                // undefined.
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
    // Joining makes the count final before it is read; destroying a joinable std::thread would end
    // the program.
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

// The smallest stack a thread that parses XML may have: the deepest document a parse accepts,
// with attributes, entities and clear sections at every level, is parsed, written and parsed
// again on such a thread; one level more fails with its own code.
struct DeepRun {
    // A code stays -1 when its step is not reached, as again does if CreateString returns null.
    int error = -1;
    int again = -1;
    int tooDeep = -1;
    std::string innermost;
};

unsigned int ParseDeepOnSmallStack(void* arg)
{
    DeepRun& run = *static_cast<DeepRun*>(arg);
    // nested(2) opens two e elements whose a values carry 0 and 1, writes the text once, then
    // closes both with a capital E, so parsing also depends on end tags matching regardless of
    // case.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += "<e a=\"&lt;" + std::to_string(i) + "&#x263A;\" b><!--c-->";
        s += "x &amp; y";
        for (int i = 0; i < depth; ++i)
            s += "</E>";
        return s;
    };
    const std::string text = nested(XML_MAX_DEPTH);
    XmlParseOutcome outcome{};
    CXmlNode doc = CXmlNode::ParseString(text.c_str(), nullptr, &outcome);
    // Copied at once, because the later parses write into the same outcome.
    run.error = outcome.error;
    CXmlNode n = doc;
    // Counting starts at 1 because doc already stands for the outermost e: at depth 3, two steps
    // reach the innermost.
    for (int i = 1; i < XML_MAX_DEPTH && !n.IsEmpty(); ++i)
        n = n.GetChildNode("e");
    if (!n.IsEmpty() && n.GetText(0))
        run.innermost = n.GetText(0);
    char* written = doc.CreateString(1, nullptr);
    if (written) {
        CXmlNode::ParseString(written, nullptr, &outcome);
        run.again = outcome.error;
        XmlFreeString(written);
    }
    CXmlNode::ParseString(nested(XML_MAX_DEPTH + 1).c_str(), nullptr, &outcome);
    run.tooDeep = outcome.error;
    return 0;
}

TEST(XmlThreads, DeepestDocumentOnTheSmallestParsingStack)
{
    DeepRun run;
    OSA_THREAD thread = OSA_ThreadCreate(ParseDeepOnSmallStack, &run, XML_PARSE_STACK_BYTES, 0, 0, 0);
    ASSERT_NE(thread, nullptr);
    // The thread writes into run on this stack, so its fields are read only after the wait
    // succeeds.
    ASSERT_EQ(OSA_ThreadWait(thread), 0);
    EXPECT_EQ(run.error, XML_ERROR_NONE);
    EXPECT_EQ(run.innermost, "x & y");
    EXPECT_EQ(run.again, XML_ERROR_NONE);
    EXPECT_EQ(run.tooDeep, XML_ERROR_TOO_DEEP);
}

} // namespace
