// Configuration and file exports end to end through the exports, against the simulator: output
// names by content type, encrypted bodies (made by an upload) decrypted to the original,
// lengths and cuts, refusals.
#include "TransferSupport.h"

#include "common/Peers.h"

#include <vector>

using namespace xfertest;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnvironment);

// Shared by the upload that makes the ciphertext and the exports that decrypt it. Both ends must
// use the same iv and key, or the round trip cannot give back the original bytes.
const char kSecure[] = "?security=1&iv=0f0e0d0c0b0a09080706050403020100&key=00112233445566778899aabbccddeeff";

class ExportSim : public SimSuite {
protected:
    void SetUp() override
    {
        SimSuite::SetUp();
        KvSetTimeForTest(KvTime::UploadEarlyAnswerMs, 100);
    }
};

} // namespace

// An XML content type makes the export append ".xml" to the given name, whatever the letter case
// and with parameters such as a charset ignored. The name itself is not looked at, so "twice.xml"
// becomes "twice.xml.xml". Other types keep the name as given.
TEST_F(ExportSim, OutputNameByContentType)
{
    const struct {
        const char* type;
        const char* given;
        const char* written;
    } cases[] = {
        {"text/xml; charset=UTF-8", "device", "device.xml"},
        {"APPLICATION/XML", "upper", "upper.xml"},
        {"application/octet-stream", "raw.bin", "raw.bin"},
        {"application/xml", "twice.xml", "twice.xml.xml"},
    };
    for (const auto& c : cases) {
        // The same path is set up again for each case, so only the Content-Type header differs
        // between the exports.
        ASSERT_TRUE(SetTransfer(*sim, "/cfg",
                                std::string(R"({"body_b64": ")") + Base64("<Config/>") +
                                    R"(", "headers": [["Content-Type", ")" + c.type + "\"]]}"));
        ASSERT_EQ(KV_ExportDeviceConfig(sim->Url("/cfg").c_str(), nullptr, TempPath(c.given).c_str()), 0) << c.type;
        EXPECT_EQ(kvpeers::ReadText(TempPath(c.written)), "<Config/>") << c.type;
    }
}

// A body made by an encrypted upload comes back as the uploaded file; without the decrypt
// flag of a file export the ciphertext is written as it arrived. The key never travels.
TEST_F(ExportSim, EncryptedBodyRoundTrip)
{
    ASSERT_TRUE(SetTransfer(*sim, "/store", R"({"kind": "upload"})"));
    const std::string data = RandomText(70000, 41);
    const std::string original = TempPath("orig.bin");
    kvpeers::WriteText(original, data);
    ASSERT_EQ(KV_Upload((sim->Url("/store") + kSecure).c_str(), nullptr, original.c_str(), nullptr, 0), 0);
    const std::string json = Uploads(*sim);
    // Starting at the last "method" in the record picks the newest upload, the one just made.
    const std::string cipher = Unbase64(JsonField(json, "body_b64", json.rfind("\"method\"")));
    // The 70000 bytes of plain text are already 4375 whole blocks of 16, so this checks that
    // whatever the encryption adds is whole blocks too.
    ASSERT_EQ(cipher.size() % 16, 0u);
    ASSERT_TRUE(SetDownloadBody(*sim, "/enc", cipher));

    // A configuration export has no decrypt flag: the security parameters in the URL are enough to
    // have the body decrypted.
    ASSERT_EQ(KV_ExportDeviceConfig((sim->Url("/enc") + kSecure).c_str(), nullptr, TempPath("cfg.bin").c_str()), 0);
    EXPECT_EQ(Sha256(kvpeers::ReadText(TempPath("cfg.bin"))), Sha256(data));
    const std::string seen = sim->Request();
    // The key is cut from the URL before the request goes out, while the iv still reaches the
    // device.
    EXPECT_EQ(seen.find("key="), std::string::npos);
    EXPECT_NE(seen.find("iv=0f0e"), std::string::npos);

    // The last argument is the decrypt flag. The next export differs only in passing 0, and then
    // gets the ciphertext although the URL holds the key.
    ASSERT_EQ(KV_ExportFile((sim->Url("/enc") + kSecure).c_str(), nullptr, TempPath("f1.bin").c_str(), nullptr, 0, 1),
              0);
    EXPECT_EQ(Sha256(kvpeers::ReadText(TempPath("f1.bin"))), Sha256(data));
    ASSERT_EQ(KV_ExportFile((sim->Url("/enc") + kSecure).c_str(), nullptr, TempPath("f0.bin").c_str(), nullptr, 0, 0),
              0);
    EXPECT_EQ(kvpeers::ReadText(TempPath("f0.bin")), cipher);
    // Without a key in the URL nothing is decrypted.
    ASSERT_EQ(KV_ExportFile(sim->Url("/enc").c_str(), nullptr, TempPath("f2.bin").c_str(), nullptr, 0, 1), 0);
    EXPECT_EQ(kvpeers::ReadText(TempPath("f2.bin")), cipher);

    // A body that is not whole blocks cannot be the encrypted format.
    ASSERT_TRUE(SetDownloadBody(*sim, "/odd", cipher.substr(0, cipher.size() - 3)));
    EXPECT_EQ(KV_ExportDeviceConfig((sim->Url("/odd") + kSecure).c_str(), nullptr, TempPath("odd.bin").c_str()), -1);
    // Cutting 3 bytes leaves a remainder of 13 in the last block. The size of 0 shows that the
    // file was created but none of the body was written to it.
    EXPECT_EQ(FileSize(TempPath("odd.bin")), 0);
}

// Answers that fail the export; a created file stays, empty.
TEST_F(ExportSim, FailedAnswers)
{
    const std::string bad =
        "<?xml version=\"1.0\"?><ResponseStatus><statusCode>4</statusCode><subStatusCode>badParameters</subStatusCode></ResponseStatus>";
    ASSERT_TRUE(SetTransfer(*sim, "/nolen", R"({"size": 100, "length": "none"})"));
    ASSERT_TRUE(SetTransfer(*sim, "/zero", R"({"size": 0})"));
    ASSERT_TRUE(SetTransfer(*sim, "/neg", R"({"size": 10, "length": "-10"})"));
    ASSERT_TRUE(SetTransfer(*sim, "/cut", R"({"size": 5000, "cut_after": 1000})"));
    ASSERT_TRUE(SetTransfer(*sim, "/bad", R"({"status": 500, "body_b64": ")" + Base64(bad) + "\"}"));
    // A code of kUntouched means that the export fails without setting an error. A refusal by the
    // device is noticed before the output is created, so "/bad" leaves no file.
    const struct {
        const char* path;
        int code;
        bool fileMade;
    } cases[] = {
        {"/nolen", kUntouched, true}, {"/zero", kUntouched, true},
        {"/neg", kUntouched, true},   {"/cut", KV_ERROR_NETWORK_RECV_ERROR, true},
        {"/bad", 7014, false},
    };
    for (const auto& c : cases) {
        const std::string file = TempPath(std::string("fail") + (c.path + 1));
        // Setting a known value first tells a failure that sets no code from one that does.
        SetSDKLastError(kUntouched);
        EXPECT_EQ(KV_ExportDeviceConfig(sim->Url(c.path).c_str(), nullptr, file.c_str()), -1) << c.path;
        EXPECT_EQ(KV_GetLastError(), c.code) << c.path;
        // FileSize gives -1 for a file that does not exist, and 0 for an empty one. For "/cut",
        // 1000 of 5000 bytes arrive, yet none stay in the file, unlike a cut download, which keeps
        // what it received.
        EXPECT_EQ(FileSize(file), c.fileMade ? 0 : -1) << c.path;
    }
}

// The accepted types are tested at both ends: 8 and -1 pass, while 9 and -2 are refused as bad
// parameters.
TEST_F(ExportSim, FileExportRequestAndArguments)
{
    ASSERT_TRUE(SetTransfer(*sim, "/file", R"({"size": 321})"));
    const std::string file = TempPath("exported.bin");
    ASSERT_EQ(KV_ExportFile(sim->Url("/file").c_str(), nullptr, file.c_str(), "<Search/>", 8, 0), 0);
    std::string req = sim->Request();
    // The 11 characters include the space after the path, so a longer path or an added query would
    // not match.
    EXPECT_EQ(req.compare(0, 11, "POST /file "), 0) << req;
    EXPECT_NE(req.find("<Search/>"), std::string::npos);
    EXPECT_EQ(FileSize(file), 321);
    // An empty XML text: "Content-Type" without "Content-Length".
    ASSERT_EQ(KV_ExportFile(sim->Url("/file").c_str(), nullptr, file.c_str(), "", -1, 0), 0);
    req = sim->Request();
    EXPECT_NE(req.find("application/xml"), std::string::npos) << req;
    EXPECT_EQ(req.find("Content-Length"), std::string::npos) << req;

    // The count is taken before the bad calls and compared after them, which proves that arguments
    // are checked before anything is sent to the device.
    const int before = sim->RequestCount();
    for (int type : {9, -2}) {
        SetSDKLastError(kUntouched);
        EXPECT_EQ(KV_ExportFile(sim->Url("/file").c_str(), nullptr, file.c_str(), nullptr, type, 0), -1);
        EXPECT_EQ(KV_GetLastError(), KV_ERROR_PARAMETER);
    }
    EXPECT_EQ(KV_ExportFile(nullptr, nullptr, file.c_str(), nullptr, 0, 0), -1);
    EXPECT_EQ(KV_ExportDeviceConfig(sim->Url("/file").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_PARAMETER);
    EXPECT_EQ(sim->RequestCount(), before);
}
