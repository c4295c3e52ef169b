// The memory image of the simulated device: banks R, L, F, D, B and S.
//
// One fixed layout serves both kinds of image.  A private image (the default,
// one per driver instance) is an anonymous mapping; a shared image is a file
// named by the Store property, mapped by every process and driver instance
// that names it, so that they all see one device.  Untouched pages of either
// kind cost no memory.
//
// Layout, version 1 (native byte order; offsets in bytes):
//
//   0        header, 4096 bytes:
//            0   char[8]  magic "TSLSIMST"
//            8   u32      version (1)
//            12  u32      header size (4096)
//            16  u64      total size (34869248)
//            24  u32      sizeof(pthread_mutex_t) of the creator
//            28  u32      bank count (6)
//            32  BankInfo[6], 24 bytes each: u8 letter, u8 0, u16 VARTYPE,
//                u32 element size, u64 offset, u32 element count, u32 0
//            256 6 bank locks, 64 bytes each: process-shared robust
//                pthread mutexes, in bank order R L F D B S
//   4096     R: 65536 x i16
//   135168   L: 65536 x i32
//   397312   F: 65536 x IEEE float
//   659456   D: 65536 x IEEE double
//   1183744  B: 65536 x i16 (VARIANT_BOOL: 0 or -1)
//   1314816  S: 65536 slots of 512 bytes: u16 length (0..255), then 255
//            UTF-16 code units
//   34869248 end
//
// Every access to a bank holds that bank's lock, so a block read is a
// consistent copy, also across processes.  The locks are robust: a process
// that dies holding one does not block the others (the next holder takes the
// lock over; the values it finds are whatever the dead writer left).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "item_id.h"

namespace tessel::simdriver {

inline constexpr std::size_t kStringCapacity = 255;

struct StringSlot {
    std::uint16_t length;
    char16_t text[kStringCapacity];
};
static_assert(sizeof(StringSlot) == 512);

struct BankInfo {
    std::uint8_t letter;
    std::uint8_t reserved0;
    std::uint16_t vartype;
    std::uint32_t elementBytes;
    std::uint64_t offset;
    std::uint32_t count;
    std::uint32_t reserved1;
};
static_assert(sizeof(BankInfo) == 24);

inline constexpr char kImageMagic[8] = {'T', 'S', 'L', 'S', 'I', 'M', 'S', 'T'};
inline constexpr std::uint32_t kImageVersion = 1;
inline constexpr std::size_t kHeaderBytes = 4096;
inline constexpr std::size_t kLockOffset = 256;
inline constexpr std::size_t kLockStride = 64;
static_assert(sizeof(pthread_mutex_t) <= kLockStride);

struct ImageHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t headerBytes;
    std::uint64_t totalBytes;
    std::uint32_t mutexBytes;
    std::uint32_t bankCount;
    BankInfo banks[kStoreBankCount];
};
static_assert(sizeof(ImageHeader) <= kLockOffset);

// Byte offsets of the banks and the total size of an image.
inline constexpr std::size_t kOffsetR = kHeaderBytes;
inline constexpr std::size_t kOffsetL = kOffsetR + kAddressCount * sizeof(std::int16_t);
inline constexpr std::size_t kOffsetF = kOffsetL + kAddressCount * sizeof(std::int32_t);
inline constexpr std::size_t kOffsetD = kOffsetF + kAddressCount * sizeof(float);
inline constexpr std::size_t kOffsetB = kOffsetD + kAddressCount * sizeof(double);
inline constexpr std::size_t kOffsetS = kOffsetB + kAddressCount * sizeof(VARIANT_BOOL);
inline constexpr std::size_t kImageBytes = kOffsetS + kAddressCount * sizeof(StringSlot);
static_assert(kOffsetL == 135168 && kOffsetS == 1314816 && kImageBytes == 34869248);

class MemoryImage;

// Holds one bank's lock for its lifetime.  ok() is false when the lock could
// not be taken (a corrupt shared image); the bank must then not be touched.
class BankGuard {
  public:
    BankGuard(const MemoryImage& image, Bank bank);
    ~BankGuard();
    BankGuard(const BankGuard&) = delete;
    BankGuard& operator=(const BankGuard&) = delete;
    bool ok() const { return m_locked; }

  private:
    pthread_mutex_t* m_mutex;
    bool m_locked = false;
};

class MemoryImage {
  public:
    ~MemoryImage();
    MemoryImage(const MemoryImage&) = delete;
    MemoryImage& operator=(const MemoryImage&) = delete;

    // A new zeroed image private to the caller.
    static HRESULT CreatePrivate(std::shared_ptr<MemoryImage>* out);

    // The shared image of a store name (already validated and lower-cased
    // by the caller, see IsValidStoreName).  One mapping per name and
    // process: driver instances naming the same store share it.
    static HRESULT OpenShared(const std::string& name, std::shared_ptr<MemoryImage>* out);

    // The bank arrays; touch them only under a BankGuard of that bank.
    std::int16_t* R() const { return At<std::int16_t>(kOffsetR); }
    std::int32_t* L() const { return At<std::int32_t>(kOffsetL); }
    float* F() const { return At<float>(kOffsetF); }
    double* D() const { return At<double>(kOffsetD); }
    VARIANT_BOOL* B() const { return At<VARIANT_BOOL>(kOffsetB); }
    StringSlot* S() const { return At<StringSlot>(kOffsetS); }

    bool IsShared() const { return m_fd >= 0; }

  private:
    friend class BankGuard;
    MemoryImage(void* base, int fd) : m_base(static_cast<unsigned char*>(base)), m_fd(fd) {}

    template <class T>
    T* At(std::size_t offset) const {
        return reinterpret_cast<T*>(m_base + offset);
    }
    pthread_mutex_t* LockOf(Bank bank) const {
        return At<pthread_mutex_t>(kLockOffset + kLockStride * static_cast<unsigned>(bank));
    }

    unsigned char* m_base;  // kImageBytes mapped bytes
    int m_fd;               // the store file, -1 for a private image
};

// A store name: 1..64 characters of ASCII letters, digits, '-' and '_'.
// Lower-cases it into *normalised on success.
bool IsValidStoreName(std::u16string_view name, std::string* normalised);

}  // namespace tessel::simdriver
