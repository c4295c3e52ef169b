// DeviceLock: the device cycle of a group, serialized, with what it
// measures.
//
// One device cycle (the update scan, a client's device read or write) of a
// group runs at a time, so they never interleave on the device and a read
// after a write reads the written value.  This part owns the device lock
// that serializes them, the flags that tell a client read or write is in
// progress (the server's IsBusy), the debug timings of the last read and
// write, and the last read or write line with its own small leaf lock.
//
// The lock is private: a cycle holds a Held, which is also the proof that
// the update scan's state asks for (see UpdateScan).  It is held across
// the driver's reads and writes (the one group lock that is); after the
// server's scan lock and before the table lock in the lock order.
//
//     DeviceLock::Held device(m_device);   // one cycle
//     device.Unlock(); ... device.Relock();  // the scan's give-way pause
#pragma once

#include <atomic>
#include <string>

#include "tessel/com.h"
#include "tessel/toolkit/sync.h"

class DeviceLock {
  public:
    DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // The device lock, held for the lifetime (released and taken again
    // for a pause).
    class Held {
      public:
        explicit Held(DeviceLock& device) : m_lock(device.m_cs) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        void Unlock() { m_lock.Unlock(); }
        void Relock() { m_lock.Relock(); }

      private:
        tessel::Lock m_lock;
    };

    // A client's device read or write in progress for a scope.
    enum class Io { Read, Write };
    class ClientIo {
      public:
        ClientIo(DeviceLock& device, Io io) noexcept
            : m_flag(io == Io::Read ? device.m_bReading : device.m_bWriting) {
            m_flag.store(true);
        }
        ~ClientIo() { m_flag.store(false); }
        ClientIo(const ClientIo&) = delete;
        ClientIo& operator=(const ClientIo&) = delete;

      private:
        std::atomic<bool>& m_flag;
    };
    // A client read or write runs (any thread, no lock).
    bool IsClientIoRunning() const noexcept { return m_bReading.load() || m_bWriting.load(); }

    // High-resolution counter frequency, read at construction.
    LONGLONG Frequency() const noexcept { return m_liPerfFrequency; }

    // Debug measurements (single atomic values): the duration of the last
    // client read and write in ms, and of the last device read and write
    // block in seconds.
    void SetReadTime(DWORD ms) noexcept { m_dwReadTime.store(ms); }
    void SetWriteTime(DWORD ms) noexcept { m_dwWriteTime.store(ms); }
    DWORD ReadTime() const noexcept { return m_dwReadTime.load(); }
    DWORD WriteTime() const noexcept { return m_dwWriteTime.load(); }
    FLOAT DeviceReadSeconds() const noexcept { return m_fDeviceRead.load(); }
    FLOAT DeviceWriteSeconds() const noexcept { return m_fDeviceWrite.load(); }
    // The last device read or write block took `seconds`; `line` (taken)
    // becomes the package info.
    void NoteBlock(Io io, FLOAT seconds, std::u16string& line);
    // Records only the time (the line could not be made).
    void NoteBlockTime(Io io, FLOAT seconds) noexcept;
    // A copy of the package info.
    std::u16string PackageInfo() const;

  private:
    // The device lock.
    tessel::CriticalSection m_cs;

    std::atomic<bool> m_bReading{false};
    std::atomic<bool> m_bWriting{false};
    LONGLONG m_liPerfFrequency = 0;
    std::atomic<DWORD> m_dwWriteTime{0};
    std::atomic<DWORD> m_dwReadTime{0};
    std::atomic<FLOAT> m_fDeviceRead{0.0f};
    std::atomic<FLOAT> m_fDeviceWrite{0.0f};
    // Guards m_strPackageInfo only.  A leaf lock.
    mutable tessel::CriticalSection m_csDebug;
    // Text of the last device read or write line.
    std::u16string m_strPackageInfo;
};
