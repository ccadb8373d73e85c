// Test helper: real HTTP servers as peers, started as child processes on 127.0.0.1 with
// configs generated into a temp folder. Header-only; any test program may include it.
//
//   NginxPeer nginx;
//   nginx.WriteFile("www/a.xml", "<ok/>");
//   ASSERT_TRUE(nginx.Start("location / { }"));        // text goes into the server block
//   std::string url = nginx.Url("/a.xml");             // "http://127.0.0.1:<port>/a.xml"
//
//   TestPki pki;                                        // CA, server certs, by the openssl CLI
//   ASSERT_TRUE(pki.Create(nginx.Dir() + "/pki"));
//   setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);     // before the first TLS connect
//   nginx.Start("location / { }", NginxPeer::Tls{pki.serverCert, pki.serverKey});
//
//   LighttpdPeer lighttpd;                              // mod_auth in digest mode
//   lighttpd.WriteFile("www/a.xml", "<ok/>");
//   lighttpd.WriteFile("htdigest", LighttpdPeer::HtdigestLine("user", "kv", "secret"));
//   ASSERT_TRUE(lighttpd.Start(LighttpdPeer::DigestAuthConf("kv")));
//
// A test that needs a peer: skips when the server program is not installed, fails when it is
// installed but does not come up (a broken config must not pass as a skip).
#define KV_PEER_START_OR_SKIP(peer, startCall)  \
    do {                                        \
        if (!(startCall)) {                     \
            if ((peer).Missing())               \
                GTEST_SKIP() << (peer).Error(); \
            FAIL() << (peer).Error();           \
        }                                       \
    } while (0)
//
// Ports: a free port is found by binding 127.0.0.1:0 and closing it; the server is started on
// it and the start is retried on another port when the server does not come up. Peers that
// are not installed make Start() return false with Error() saying why and Missing() true.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvpeers {

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be found.
inline int PickFreePort()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// A blocking TCP connection to 127.0.0.1:port; -1 when none could be made.
inline int ConnectLoopback(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// True when something accepts connections on 127.0.0.1:port.
inline bool PortAccepts(int port)
{
    const int s = ConnectLoopback(port);
    if (s >= 0)
        close(s);
    return s >= 0;
}

inline bool WriteText(const std::string& path, const std::string& text)
{
    std::string dir = path.substr(0, path.rfind('/'));
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/')
            mkdir(dir.substr(0, i).c_str(), 0755);
    }
    std::ofstream f(path, std::ios::binary);
    f << text;
    return static_cast<bool>(f);
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs a command line through /bin/sh; its output goes to the log file. True on exit status 0.
inline bool RunShell(const std::string& command, const std::string& logFile = "/dev/null")
{
    std::string line = command + " >>" + logFile + " 2>&1";
    return std::system(line.c_str()) == 0;
}

// The standard output of a command line run through /bin/sh.
inline std::string Capture(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Single-quotes a text for /bin/sh.
inline std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// One server process in its own temp folder. Start() is given a function that writes the
// config for a port and returns the argument vector.
class PeerProcess {
public:
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    virtual ~PeerProcess()
    {
        Stop();
        if (!m_dir.empty() && !getenv("KV_KEEP_PEER_DIRS"))
            RunShell("rm -rf " + ShellQuote(m_dir));
    }

    // The temp folder of this peer (created at construction).
    const std::string& Dir() const { return m_dir; }
    int Port() const { return m_port; }
    bool Running() const { return m_pid > 0; }
    const std::string& Error() const { return m_error; }
    // The last Start failed because the server program is not installed (a test may skip);
    // any other failed Start is a failure of the test.
    bool Missing() const { return m_missing; }
    // Writes a file below Dir() (folders are created).
    bool WriteFile(const std::string& relPath, const std::string& text)
    {
        return WriteText(m_dir + "/" + relPath, text);
    }
    // Combined standard output and error of the server, for failure messages.
    std::string Log() const { return ReadText(m_dir + "/server.log"); }
    // "http://127.0.0.1:<port><path>", or https:// when the peer was started with TLS.
    std::string Url(const std::string& path) const
    {
        return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
    }

    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

protected:
    PeerProcess()
    {
        char tmpl[] = "/tmp/kv-peer-XXXXXX";
        if (mkdtemp(tmpl))
            m_dir = tmpl;
    }

    // Starts args[0] with args, its standard output and error appended to Dir()/server.log.
    // Returns the child's pid, or -1 when it could not be forked.
    pid_t SpawnLogged(const std::vector<std::string>& args)
    {
        pid_t pid = fork();
        if (pid != 0)
            return pid;
        int log = open((m_dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }

    template <class MakeArgs>
    bool StartWith(const std::string& binary, MakeArgs makeArgs)
    {
        Stop();
        m_missing = false;
        if (access(binary.c_str(), X_OK) != 0) {
            m_error = binary + " is not installed";
            m_missing = true;
            return false;
        }
        if (m_dir.empty()) {
            m_error = "no temp folder";
            return false;
        }
        for (int attempt = 0; attempt < 8; ++attempt) {
            int port = PickFreePort();
            if (port == 0)
                continue;
            std::vector<std::string> args = makeArgs(port);
            if (args.empty()) {
                m_error = "config could not be written";
                return false;
            }
            pid_t pid = SpawnLogged(args);
            if (pid < 0) {
                m_error = "fork failed";
                return false;
            }
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            bool exited = false;
            while (std::chrono::steady_clock::now() < deadline) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    exited = true;
                    break;
                }
                if (PortAccepts(port)) {
                    m_pid = pid;
                    m_port = port;
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!exited) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        m_error = "server did not come up; log: " + Log();
        return false;
    }

    std::string m_dir;
    std::string m_error;
    pid_t m_pid = -1;
    int m_port = 0;
    bool m_tls = false;
    bool m_missing = false;
};

// nginx in the foreground, one process, logs and temp files in Dir(), document root
// Dir()/www.
class NginxPeer : public PeerProcess {
public:
    struct Tls {
        std::string certFile; // PEM chain of the server
        std::string keyFile;
    };

    // serverConf goes into the server block as it stands (locations, auth_basic, return ...).
    bool Start(const std::string& serverConf, const Tls* tls = nullptr)
    {
        m_tls = tls != nullptr;
        mkdir((m_dir + "/www").c_str(), 0755);
        mkdir((m_dir + "/tmp").c_str(), 0755);
        return StartWith("/usr/sbin/nginx", [&](int port) {
            std::string d = m_dir;
            std::string conf;
            conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
            conf += "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log warn;\n";
            conf += "events { worker_connections 512; }\n";
            conf += "http {\n  access_log off;\n  default_type application/xml;\n";
            for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
                conf += std::string("  ") + t + "_temp_path " + d + "/tmp/" + t + ";\n";
            conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + (m_tls ? " ssl" : "") + ";\n";
            conf += "    server_name localhost;\n    root " + d + "/www;\n";
            if (m_tls)
                conf += "    ssl_certificate " + tls->certFile + ";\n    ssl_certificate_key " + tls->keyFile + ";\n";
            conf += serverConf + "\n  }\n}\n";
            if (!WriteText(d + "/nginx.conf", conf))
                return std::vector<std::string>{};
            return std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e",
                                            d + "/error.log"};
        });
    }

    // One line of an htpasswd file, the password hashed by `openssl passwd -apr1`.
    static std::string HtpasswdLine(const std::string& user, const std::string& password)
    {
        std::string hash = Capture("openssl passwd -apr1 " + ShellQuote(password));
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
            hash.pop_back();
        return user + ":" + hash + "\n";
    }
};

// lighttpd in the foreground, document root Dir()/www, optional extra config text.
class LighttpdPeer : public PeerProcess {
public:
    bool Start(const std::string& extraConf = "")
    {
        m_tls = false;
        mkdir((m_dir + "/www").c_str(), 0755);
        return StartWith("/usr/sbin/lighttpd", [&](int port) {
            std::string d = m_dir;
            std::string conf;
            conf += "server.document-root = \"" + d + "/www\"\n";
            conf += "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) + "\n";
            conf += "server.errorlog = \"" + d + "/error.log\"\n";
            conf += "server.modules += ( \"mod_auth\", \"mod_authn_file\" )\n";
            conf += "mimetype.assign = ( \".xml\" => \"application/xml\", \"\" => \"text/plain\" )\n";
            conf += extraConf + "\n";
            if (!WriteText(d + "/lighttpd.conf", conf))
                return std::vector<std::string>{};
            return std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f",
                                            d + "/lighttpd.conf", "-m", "/usr/lib/lighttpd"};
        });
    }

    // Config text: Digest authorisation for every path, users from Dir()/htdigest.
    std::string DigestAuthConf(const std::string& realm) const
    {
        return "auth.backend = \"htdigest\"\n"
               "auth.backend.htdigest.userfile = \"" +
               m_dir +
               "/htdigest\"\n"
               "auth.require = ( \"/\" => ( \"method\" => \"digest\", \"realm\" => \"" +
               realm + "\", \"require\" => \"valid-user\" ) )\n";
    }

    // One line of an htdigest file: user:realm:MD5(user:realm:password), by the openssl CLI.
    static std::string HtdigestLine(const std::string& user, const std::string& realm, const std::string& password)
    {
        const std::string out = Capture("printf %s " + ShellQuote(user + ":" + realm + ":" + password) +
                                        " | openssl dgst -md5 -r");
        return user + ":" + realm + ":" + out.substr(0, 32) + "\n";
    }
};

// A small PKI made by the openssl CLI: a CA, a server certificate for "localhost" and
// 127.0.0.1 signed by it, one for another name signed by it, and a self-signed one for
// "localhost" and 127.0.0.1.
struct TestPki {
    std::string dir, caCert, caKey;
    std::string serverCert, serverKey;       // localhost + 127.0.0.1, signed by the CA
    std::string otherNameCert, otherNameKey; // other.invalid only, signed by the CA
    std::string selfSignedCert, selfSignedKey;

    bool Create(const std::string& folder)
    {
        dir = folder;
        mkdir(dir.c_str(), 0755);
        std::string log = dir + "/openssl.log";
        caCert = dir + "/ca.pem";
        caKey = dir + "/ca.key";
        if (!RunShell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=KvTestCA -keyout " + caKey +
                          " -out " + caCert +
                          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                      log))
            return false;
        if (!Leaf("server", "localhost", "DNS:localhost,IP:127.0.0.1", &serverCert, &serverKey, log))
            return false;
        if (!Leaf("other", "other.invalid", "DNS:other.invalid", &otherNameCert, &otherNameKey, log))
            return false;
        selfSignedCert = dir + "/self.pem";
        selfSignedKey = dir + "/self.key";
        return RunShell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                            selfSignedKey + " -out " + selfSignedCert +
                            " -addext subjectAltName=DNS:localhost,IP:127.0.0.1",
                        log);
    }

private:
    bool Leaf(const std::string& name, const std::string& cn, const std::string& san, std::string* cert,
              std::string* key, const std::string& log)
    {
        *cert = dir + "/" + name + ".pem";
        *key = dir + "/" + name + ".key";
        std::string csr = dir + "/" + name + ".csr";
        std::string ext = dir + "/" + name + ".ext";
        if (!WriteText(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"))
            return false;
        return RunShell("openssl req -newkey rsa:2048 -nodes -subj /CN=" + cn + " -keyout " + *key + " -out " + csr,
                        log) &&
               RunShell("openssl x509 -req -in " + csr + " -CA " + caCert + " -CAkey " + caKey +
                            " -CAcreateserial -days 2 -extfile " + ext + " -out " + *cert,
                        log);
    }
};

} // namespace kvpeers
