// The device lock part: the counter frequency and the debug measurements
// (see device_lock.h).
#include "group/device_lock.h"

DeviceLock::DeviceLock() {
    LARGE_INTEGER frequency{};
    tessel::QueryPerformanceFrequency(&frequency);
    m_liPerfFrequency = frequency.QuadPart;
}

void DeviceLock::NoteBlockTime(Io io, FLOAT seconds) noexcept {
    (io == Io::Read ? m_fDeviceRead : m_fDeviceWrite).store(seconds);
}

void DeviceLock::NoteBlock(Io io, FLOAT seconds, std::u16string& line) {
    NoteBlockTime(io, seconds);
    tessel::Lock lock(m_csDebug);
    m_strPackageInfo.swap(line);
}

std::u16string DeviceLock::PackageInfo() const {
    tessel::Lock lock(m_csDebug);
    return m_strPackageInfo;
}
