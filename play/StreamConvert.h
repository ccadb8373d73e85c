// One conversion of the stream conversion library (libRemuxel.so), which writes a stream into a
// file of a chosen container type, and through two static operations the library's loader.
//
// Owners (the recorder, the converted download) create an object, load the library, hand it the
// 40-byte stream head with GreateHead and then every data block with Convert, stop it, unload
// the library and delete the object. The library reports the bytes it output through the output
// callback; a process-wide table lets its trampoline find the object by index.
//
// Every operation answers 0 or -1 and sets no error code (callers set their own).
#pragma once

#include "siblings/include/RemuxelAbi.h"

#include <atomic>

class CStreamConvert;

// The owner's output callback: the library's output record (its second 32-bit word is the
// byte count) and the owner's user value.
typedef void (*STREAM_CONVERT_OUTPUT_CB)(void* outputRecord, void* user);

// Register (modify, obj present), unregister (modify, obj null) or look up (not modify) an entry
// of the converter table, all under the table's lock; *index is the object's index variable.
// Answers obj, or the object found (null when none or outside the table).
CStreamConvert* StreamConvertTable(int* index, bool modify, CStreamConvert* obj);

class CStreamConvert {
public:
    CStreamConvert();
    // Unregisters the object when it still holds a table entry (a conversion whose stop was
    // refused). Calls nothing in the library: owners call Stop first.
    ~CStreamConvert();
    CStreamConvert(const CStreamConvert&) = delete;
    CStreamConvert& operator=(const CStreamConvert&) = delete;

    // Reference-counted load from GetRemuxelPath(); false (no error code) when it fails.
    static bool LoadConvertLib();
    // Reference-counted unload; always true.
    static bool UnloadConvertLib();
    // Loads not yet matched by an unload.
    static int InitCount();
    // The trampoline registered with the library; user carries the table index.
    static void OutputDataCallBack(RMXL_OUTPUT_DATA* outputRecord, void* user);

    // Creates, starts and registers a conversion of the stream with the 40-byte head into
    // targetType, written to dstFile when toFile is non-zero.
    int GreateHead(const char* dstFile, const unsigned char* streamHead, int targetType, int toFile);
    // Hands one block of the stream to the conversion.
    int Convert(const unsigned char* data, int length);
    // A null callback stops the calls. Always 0.
    int SetCallBack(STREAM_CONVERT_OUTPUT_CB callback, void* user);
    // Goes on writing into newFile.
    int ManualSwitch(const char* newFile);
    // Ends the conversion, unregisters it and releases its handle. -1 when the library refuses
    // to stop (handle and registration stay), when RMXL_Stop is missing, or when another
    // thread is stopping this conversion already.
    int Stop();
    // Releases the handle.
    int Release();

    // The table index (-1 when not registered) and whether a handle is held, for tests.
    int TableIndex() const;
    bool HasHandle() const { return m_hConvert.load() != nullptr; }

private:
    friend CStreamConvert* StreamConvertTable(int*, bool, CStreamConvert*);

    std::atomic<RMXL_HANDLE> m_hConvert{nullptr};
    // Written and read under the table's lock, so the trampoline sees a consistent pair.
    STREAM_CONVERT_OUTPUT_CB m_pfnOutput = nullptr;
    void* m_pOutputUser = nullptr;
    int m_iTableIndex = -1;   // guarded by the table's lock
    bool m_bStopping = false; // guarded by the table's lock: a stop is under way
};
