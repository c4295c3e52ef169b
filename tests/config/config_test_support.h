// Helpers of the configuration tests: a temporary folder per test and whole
// file access in bytes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tessel/toolkit/strings.h"

namespace tessel::test {

// The example configuration of a SerialLink driver, as the server writes it.
inline constexpr char kExampleText[] =
    "[SerialLink 2.10]\r\n"
    ";Driver configuration for SerialLink driver.\r\n"
    "\r\n"
    ";PARITYFLAGS\r\n"
    ";NOPARITY\t0\r\n"
    ";ODDPARITY\t1\r\n"
    ";EVENPARITY\t2\r\n"
    ";MARKPARITY\t3\r\n"
    ";SPACEPARITY\t4\r\n"
    "\r\n"
    ";STOPBITFLAGS\r\n"
    ";ONESTOPBIT\t0\r\n"
    ";ONE5STOPBITS\t1\r\n"
    ";TWOSTOPBITS\t2\r\n"
    "\r\n"
    "[driver]\r\n"
    "progID=SerialLink.Driver.1\r\n"
    "\r\n"
    "[properties]\r\n"
    "Port=COM1:\r\n"
    "Timeout=500\r\n"
    "Parity=0\r\n"
    "StopBits=0\r\n";

// A new empty folder under the system's temporary folder, removed with its
// contents by the destructor.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessel-config-XXXXXX");
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::string File(const std::string& name) const { return (m_path / name).string(); }
    std::u16string File16(const std::string& name) const { return ToUtf16(File(name)); }

  private:
    std::filesystem::path m_path;
};

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace tessel::test
