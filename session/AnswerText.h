// A process-wide answer text of a device (the import answer, the upload answer): a terminated
// text of at most Size - 1 bytes, replaced and copied under its own lock, so that a reader
// never sees a half-written text.
#pragma once

#include <cstring>
#include <mutex>

template <int Size>
class CAnswerText {
public:
    static constexpr int kSize = Size;

    // Replaces the text with the first Size - 1 bytes of text.
    void Store(const char* text)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::strncpy(m_text, text, Size - 1);
        m_text[Size - 1] = '\0';
    }
    // Copies the text with its terminator into out (room for Size bytes).
    void CopyTo(char* out)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::memcpy(out, m_text, std::strlen(m_text) + 1);
    }

private:
    std::mutex m_lock;
    char m_text[Size] = {};
};
