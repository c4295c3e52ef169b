#include "memory_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace tessel::simdriver {

namespace {

constexpr std::size_t kMaxStoreName = 64;

// Closes a file descriptor at scope exit unless released.
class FdCloser {
  public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd;
};

// Holds flock(LOCK_EX) on a file while the header is checked or written, so
// that two processes creating one store do not both initialise it.
class FileLock {
  public:
    explicit FileLock(int fd) : m_fd(fd) {
        while ((m_ok = ::flock(fd, LOCK_EX) == 0) == false && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (m_ok) ::flock(m_fd, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool ok() const { return m_ok; }

  private:
    int m_fd;
    bool m_ok = false;
};

BankInfo ExpectedBank(unsigned index) {
    static constexpr char letters[kStoreBankCount] = {'R', 'L', 'F', 'D', 'B', 'S'};
    static constexpr std::uint32_t sizes[kStoreBankCount] = {2, 4, 4, 8, 2, sizeof(StringSlot)};
    static constexpr std::uint64_t offsets[kStoreBankCount] = {kOffsetR, kOffsetL, kOffsetF,
                                                               kOffsetD, kOffsetB, kOffsetS};
    BankInfo info{};
    info.letter = static_cast<std::uint8_t>(letters[index]);
    info.vartype = CanonicalType(static_cast<Bank>(index));
    info.elementBytes = sizes[index];
    info.offset = offsets[index];
    info.count = kAddressCount;
    return info;
}

bool SameBank(const BankInfo& a, const BankInfo& b) {
    return a.letter == b.letter && a.vartype == b.vartype && a.elementBytes == b.elementBytes &&
           a.offset == b.offset && a.count == b.count;
}

// Writes the header and initialises the bank locks of a zeroed image.  The
// magic goes last, so a half-initialised file is recognised as such.
bool InitialiseImage(unsigned char* base, bool shared) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(
                  &attr, shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0;
    for (unsigned i = 0; ok && i < kStoreBankCount; ++i) {
        auto* m = reinterpret_cast<pthread_mutex_t*>(base + kLockOffset + kLockStride * i);
        ok = pthread_mutex_init(m, &attr) == 0;
    }
    pthread_mutexattr_destroy(&attr);
    if (!ok) return false;
    auto* header = reinterpret_cast<ImageHeader*>(base);
    header->version = kImageVersion;
    header->headerBytes = kHeaderBytes;
    header->totalBytes = kImageBytes;
    header->mutexBytes = sizeof(pthread_mutex_t);
    header->bankCount = kStoreBankCount;
    for (unsigned i = 0; i < kStoreBankCount; ++i) header->banks[i] = ExpectedBank(i);
    std::memcpy(header->magic, kImageMagic, sizeof(kImageMagic));
    return true;
}

bool HeaderIsBlank(const unsigned char* base) {
    static constexpr char zeros[sizeof(kImageMagic)] = {};
    return std::memcmp(base, zeros, sizeof(zeros)) == 0;
}

bool HeaderIsValid(const unsigned char* base) {
    const auto* header = reinterpret_cast<const ImageHeader*>(base);
    if (std::memcmp(header->magic, kImageMagic, sizeof(kImageMagic)) != 0 ||
        header->version != kImageVersion || header->headerBytes != kHeaderBytes ||
        header->totalBytes != kImageBytes || header->mutexBytes != sizeof(pthread_mutex_t) ||
        header->bankCount != kStoreBankCount) {
        return false;
    }
    for (unsigned i = 0; i < kStoreBankCount; ++i) {
        if (!SameBank(header->banks[i], ExpectedBank(i))) return false;
    }
    return true;
}

// Opens (creating it 0700 when missing) the folder that holds the store
// files: $XDG_RUNTIME_DIR/tessel, or /tmp/tessel-<uid> without a usable
// XDG_RUNTIME_DIR.  The folder must be a real directory (no symbolic link)
// owned by this user and writable by nobody else.
HRESULT OpenStoreDirectory(int* dirFd) {
    const uid_t uid = ::geteuid();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string path = (runtime != nullptr && runtime[0] == '/')
                           ? std::string(runtime) + "/tessel"
                           : "/tmp/tessel-" + std::to_string(uid);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return E_ACCESSDENIED;
    FdCloser fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return E_ACCESSDENIED;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return E_ACCESSDENIED;
    }
    *dirFd = fd.release();
    return S_OK;
}

// The process-wide table of mapped stores, so that all driver instances of
// a process naming one store share one mapping.
struct SharedImages {
    std::mutex lock;  // guards images; taken only by OpenShared, never nested
    std::map<std::string, std::weak_ptr<MemoryImage>> images;
};

SharedImages& Shared() {
    static SharedImages table;
    return table;
}

}  // namespace

BankGuard::BankGuard(const MemoryImage& image, Bank bank) : m_mutex(image.LockOf(bank)) {
    int rc = pthread_mutex_lock(m_mutex);
    if (rc == EOWNERDEAD) {
        // The previous holder died with the lock; take it over.
        pthread_mutex_consistent(m_mutex);
        rc = 0;
    }
    m_locked = rc == 0;
}

BankGuard::~BankGuard() {
    if (m_locked) pthread_mutex_unlock(m_mutex);
}

MemoryImage::~MemoryImage() {
    ::munmap(m_base, kImageBytes);
    if (m_fd >= 0) ::close(m_fd);
}

HRESULT MemoryImage::CreatePrivate(std::shared_ptr<MemoryImage>* out) {
    void* base = ::mmap(nullptr, kImageBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return E_OUTOFMEMORY;
    std::shared_ptr<MemoryImage> image(new (std::nothrow) MemoryImage(base, -1));
    if (!image) {
        ::munmap(base, kImageBytes);
        return E_OUTOFMEMORY;
    }
    if (!InitialiseImage(image->m_base, false)) return E_FAIL;
    *out = std::move(image);
    return S_OK;
}

HRESULT MemoryImage::OpenShared(const std::string& name, std::shared_ptr<MemoryImage>* out) {
    SharedImages& table = Shared();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.images.find(name);
    if (found != table.images.end()) {
        if (auto image = found->second.lock()) {
            *out = std::move(image);
            return S_OK;
        }
    }

    int dirFd = -1;
    HRESULT hr = OpenStoreDirectory(&dirFd);
    if (FAILED(hr)) return hr;
    FdCloser dir(dirFd);
    FdCloser fd(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return E_ACCESSDENIED;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return E_ACCESSDENIED;
    }

    void* base = MAP_FAILED;
    {
        FileLock fileLock(fd.get());
        if (!fileLock.ok() || ::fstat(fd.get(), &st) != 0) return E_FAIL;
        const bool fresh = st.st_size == 0;
        if (fresh && ::ftruncate(fd.get(), static_cast<off_t>(kImageBytes)) != 0) {
            return STG_E_MEDIUMFULL;
        }
        if (!fresh && st.st_size != static_cast<off_t>(kImageBytes)) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        }
        base = ::mmap(nullptr, kImageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (base == MAP_FAILED) return E_OUTOFMEMORY;
        auto* bytes = static_cast<unsigned char*>(base);
        HRESULT check = S_OK;
        if (HeaderIsBlank(bytes)) {
            // New, or left half-initialised by a process that died meanwhile.
            if (!InitialiseImage(bytes, true)) check = E_FAIL;
        } else if (!HeaderIsValid(bytes)) {
            check = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        }
        if (FAILED(check)) {
            ::munmap(base, kImageBytes);
            return check;
        }
    }
    std::shared_ptr<MemoryImage> image(new (std::nothrow) MemoryImage(base, fd.get()));
    if (!image) {
        ::munmap(base, kImageBytes);
        return E_OUTOFMEMORY;
    }
    fd.release();  // owned by the image from here on
    table.images[name] = image;
    *out = std::move(image);
    return S_OK;
}

bool IsValidStoreName(std::u16string_view name, std::string* normalised) {
    if (name.empty() || name.size() > kMaxStoreName) return false;
    std::string text;
    text.reserve(name.size());
    for (char16_t c : name) {
        if (c >= u'A' && c <= u'Z') {
            text.push_back(static_cast<char>(c - u'A' + 'a'));
        } else if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_') {
            text.push_back(static_cast<char>(c));
        } else {
            return false;
        }
    }
    if (normalised != nullptr) *normalised = std::move(text);
    return true;
}

}  // namespace tessel::simdriver
