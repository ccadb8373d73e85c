// Call counting, scripted failures and gates for our stand-in libraries (C++ only, internal to
// the stand-ins). Every exported function of a stand-in enters its script first: the call is
// counted under its name, waits while a gate of that name is closed (so a test can hold a
// call in flight), and takes a failure scripted for that name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <string>

class CStandInScript {
public:
    // Counts a call of `name`; true (with the code in *code) when the call must fail.
    bool Enter(const char* name, int* code)
    {
        std::unique_lock<std::mutex> g(m_lock);
        ++m_counts[name];
        if (m_gates.count(name)) {
            ++m_waiting[name];
            m_cv.notify_all();
            m_cv.wait(g, [&] { return m_gates.count(name) == 0; });
            --m_waiting[name];
        }
        auto it = m_fails.find(name);
        if (it == m_fails.end() || it->second.times == 0)
            return false;
        if (it->second.times > 0)
            --it->second.times;
        *code = it->second.code;
        return true;
    }
    // The next `times` calls of `name` fail with `code` (-1: every call; 0: none).
    void Fail(const char* name, int code, int times)
    {
        if (name == nullptr)
            return;
        std::lock_guard<std::mutex> g(m_lock);
        m_fails[name] = Failure{code, times};
    }
    int Count(const char* name)
    {
        if (name == nullptr)
            return 0;
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_counts.find(name);
        return it == m_counts.end() ? 0 : it->second;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_counts.clear();
        m_fails.clear();
        m_gates.clear();
        m_cv.notify_all();
    }
    // Closes (calls of `name` wait) or opens the gate of a name.
    void SetGate(const char* name, bool closed)
    {
        if (name == nullptr)
            return;
        std::lock_guard<std::mutex> g(m_lock);
        if (closed)
            m_gates.insert(name);
        else
            m_gates.erase(name);
        m_cv.notify_all();
    }
    // Waits up to ms for a call of `name` to wait at its gate; true when one does.
    bool WaitAtGate(const char* name, int ms)
    {
        if (name == nullptr)
            return false;
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_waiting[name] > 0; });
    }

private:
    struct Failure {
        int code;
        int times;
    };
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::set<std::string> m_gates;
    std::map<std::string, int> m_waiting;
    std::map<std::string, int> m_counts;
    std::map<std::string, Failure> m_fails;
};

// Copies a text into a caller's buffer of size bytes, cut to fit and always terminated.
inline void StandInCopyText(char* out, int size, const std::string& text)
{
    if (out == nullptr || size <= 0)
        return;
    size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
    text.copy(out, n);
    out[n] = '\0';
}

inline long long StandInNowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
