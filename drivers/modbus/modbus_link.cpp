#include "modbus_link.h"

#include <modbus/modbus.h>

#include <cerrno>

#include "codes.h"
#include "tessel/opcerror.h"

namespace tessel::modbus {

HRESULT LinkResult::Error() const {
    switch (status) {
        case Status::Ok:
            return S_OK;
        case Status::Exception:
            return ExceptionError(exception);
        case Status::Timeout:
            return kErrTimeout;
        case Status::BadResponse:
            return kErrBadResponse;
        case Status::LinkDown:
            return TESSEL_E_DRV_NOTCONNECTED;
    }
    return E_FAIL;
}

ModbusLink::~ModbusLink() {
    Close();
}

HRESULT ModbusLink::Open(const std::string& host, int port, DWORD timeoutMs) {
    Close();
    const std::string service = std::to_string(port);
    m_ctx = modbus_new_tcp_pi(host.c_str(), service.c_str());
    if (m_ctx == nullptr) return E_OUTOFMEMORY;
    SetTimeout(timeoutMs);
    if (modbus_connect(m_ctx) != 0) {
        Close();
        return TESSEL_E_DRV_NOTCONNECTED;
    }
    return S_OK;
}

void ModbusLink::Close() {
    if (m_ctx == nullptr) return;
    modbus_close(m_ctx);
    modbus_free(m_ctx);
    m_ctx = nullptr;
    m_unit = -1;
}

void ModbusLink::SetTimeout(DWORD timeoutMs) {
    if (m_ctx == nullptr) return;
    const auto sec = static_cast<std::uint32_t>(timeoutMs / 1000);
    const auto usec = static_cast<std::uint32_t>((timeoutMs % 1000) * 1000);
    modbus_set_response_timeout(m_ctx, sec, usec);
    // A response that has begun must finish within the same time.
    modbus_set_byte_timeout(m_ctx, sec, usec);
}

bool ModbusLink::SelectUnit(std::uint8_t unit) {
    if (m_unit == unit) return true;
    if (modbus_set_slave(m_ctx, unit) != 0) return false;
    m_unit = unit;
    return true;
}

LinkResult ModbusLink::Outcome(int rc, int expected) {
    LinkResult result;
    if (rc == expected) return result;
    const int error = rc < 0 ? errno : EMBMDATA;
    if (error > MODBUS_ENOBASE && error <= EMBXGTAR) {
        result.status = LinkResult::Status::Exception;
        result.exception = error - MODBUS_ENOBASE;
        return result;
    }
    if (error == ETIMEDOUT) {
        result.status = LinkResult::Status::Timeout;
    } else if (error > EMBXGTAR && error <= EMBBADSLAVE) {
        result.status = LinkResult::Status::BadResponse;
    } else {
        // Reset, refused, broken pipe, closed socket: the connection is gone.
        result.status = LinkResult::Status::LinkDown;
        Close();
        return result;
    }
    // A late or partial answer must not be taken for the next request's.
    modbus_flush(m_ctx);
    return result;
}

LinkResult ModbusLink::ReadRegisters(std::uint8_t unit, Table table, std::uint32_t address,
                                     std::uint32_t count, std::uint16_t* out) {
    if (m_ctx == nullptr) return {LinkResult::Status::LinkDown, 0};
    if (!SelectUnit(unit)) return {LinkResult::Status::BadResponse, 0};
    const int n = static_cast<int>(count);
    const int a = static_cast<int>(address);
    const int rc = table == Table::InputRegisters ? modbus_read_input_registers(m_ctx, a, n, out)
                                                  : modbus_read_registers(m_ctx, a, n, out);
    return Outcome(rc, n);
}

LinkResult ModbusLink::ReadBits(std::uint8_t unit, Table table, std::uint32_t address,
                                std::uint32_t count, std::uint8_t* out) {
    if (m_ctx == nullptr) return {LinkResult::Status::LinkDown, 0};
    if (!SelectUnit(unit)) return {LinkResult::Status::BadResponse, 0};
    const int n = static_cast<int>(count);
    const int a = static_cast<int>(address);
    const int rc = table == Table::DiscreteInputs ? modbus_read_input_bits(m_ctx, a, n, out)
                                                  : modbus_read_bits(m_ctx, a, n, out);
    return Outcome(rc, n);
}

LinkResult ModbusLink::WriteRegisters(std::uint8_t unit, std::uint32_t address, std::uint32_t count,
                                      const std::uint16_t* words) {
    if (m_ctx == nullptr) return {LinkResult::Status::LinkDown, 0};
    if (!SelectUnit(unit)) return {LinkResult::Status::BadResponse, 0};
    const int a = static_cast<int>(address);
    if (count == 1) return Outcome(modbus_write_register(m_ctx, a, words[0]), 1);
    const int n = static_cast<int>(count);
    return Outcome(modbus_write_registers(m_ctx, a, n, words), n);
}

LinkResult ModbusLink::WriteBits(std::uint8_t unit, std::uint32_t address, std::uint32_t count,
                                 const std::uint8_t* bits) {
    if (m_ctx == nullptr) return {LinkResult::Status::LinkDown, 0};
    if (!SelectUnit(unit)) return {LinkResult::Status::BadResponse, 0};
    const int a = static_cast<int>(address);
    if (count == 1) return Outcome(modbus_write_bit(m_ctx, a, bits[0] != 0 ? 1 : 0), 1);
    const int n = static_cast<int>(count);
    return Outcome(modbus_write_bits(m_ctx, a, n, bits), n);
}

}  // namespace tessel::modbus
