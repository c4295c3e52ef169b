// ModbusLink: the driver's one transport object, a TCP connection to one
// Modbus server through libmodbus's context (modbus_t).  The block logic
// asks it for table reads and writes and gets back an outcome; it never
// sees sockets, frames or errno.
//
// Not thread-safe: the owner serialises every call (Connection does).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "item_address.h"
#include "tessel/com.h"

typedef struct _modbus modbus_t;

namespace tessel::modbus {

// What one request came back with.
struct LinkResult {
    enum class Status { Ok, Exception, Timeout, BadResponse, LinkDown };
    Status status = Status::Ok;
    int exception = 0;  // the Modbus exception code for Status::Exception

    bool ok() const { return status == Status::Ok; }
    // The per-value error of the values the request carried (0 for Ok).
    HRESULT Error() const;
};

class ModbusLink {
  public:
    ModbusLink() = default;
    ~ModbusLink();
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    // Opens a connection to host:port (a name or an IPv4/IPv6 address);
    // the timeout bounds both the connect and every later response.  S_OK,
    // or TESSEL_E_DRV_NOTCONNECTED / E_OUTOFMEMORY.
    HRESULT Open(const std::string& host, int port, DWORD timeoutMs);
    void Close();
    bool IsOpen() const { return m_ctx != nullptr; }
    void SetTimeout(DWORD timeoutMs);
    void Swap(ModbusLink& other) noexcept {
        std::swap(m_ctx, other.m_ctx);
        std::swap(m_unit, other.m_unit);
    }

    // count values of `table` from `address` for `unit`; registers as
    // 16-bit words, bits as 0/1 bytes.  Reads: at most 125 registers or 2000
    // bits; writes: 123 registers or 1968 bits.  A write of one value uses
    // the single-value function (5 or 6), more use 15 or 16.
    LinkResult ReadRegisters(std::uint8_t unit, Table table, std::uint32_t address,
                             std::uint32_t count, std::uint16_t* out);
    LinkResult ReadBits(std::uint8_t unit, Table table, std::uint32_t address, std::uint32_t count,
                        std::uint8_t* out);
    LinkResult WriteRegisters(std::uint8_t unit, std::uint32_t address, std::uint32_t count,
                              const std::uint16_t* words);
    LinkResult WriteBits(std::uint8_t unit, std::uint32_t address, std::uint32_t count,
                         const std::uint8_t* bits);

  private:
    // The outcome of a libmodbus call that returned rc (errno on failure).
    LinkResult Outcome(int rc, int expected);
    bool SelectUnit(std::uint8_t unit);

    modbus_t* m_ctx = nullptr;
    int m_unit = -1;  // unit selected on m_ctx
};

}  // namespace tessel::modbus
