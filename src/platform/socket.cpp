// Placeholder until the module is written; replaced wholesale by its owner.
#include "platform/socket.h"
namespace lumivex::net {
SocketError::SocketError(int code, const std::string& text) : std::system_error(code, std::generic_category(), text) {}
bool is_address_in_use(const std::error_code&) noexcept { return false; }
std::string resolve_ipv4(const std::string& host) { return host; }
std::vector<std::string> host_ipv4_addresses() { return {}; }
UniqueSocket::UniqueSocket(UniqueSocket&& o) noexcept : _handle(o._handle) { o._handle = INVALID; }
UniqueSocket& UniqueSocket::operator=(UniqueSocket&& o) noexcept { std::swap(_handle, o._handle); return *this; }
void UniqueSocket::close() noexcept {}
TcpStream::TcpStream(UniqueSocket s, Endpoint p) : _socket(std::move(s)), _peer(std::move(p)) {}
void TcpStream::set_timeouts(Millis, Millis) {}
void TcpStream::set_no_delay(bool) {}
std::optional<std::size_t> TcpStream::receive(char*, std::size_t) { return 0; }
void TcpStream::send_all(std::string_view) {}
void TcpStream::shutdown() noexcept {}
void TcpStream::close() noexcept {}
TcpListener::TcpListener(const std::string&, int, int) { throw SocketError(0, "not implemented"); }
std::unique_ptr<TcpStream> TcpListener::accept(Millis) { return nullptr; }
void TcpListener::close() noexcept {}
bool TcpListener::closed() const { return true; }
Endpoint TcpListener::local() const { return {}; }
UdpSocket::UdpSocket(const std::string&, int, bool) { throw SocketError(0, "not implemented"); }
std::optional<Datagram> UdpSocket::receive(std::size_t, Millis) { return std::nullopt; }
void UdpSocket::send_to(std::string_view, const Endpoint&) {}
void UdpSocket::close() noexcept {}
Endpoint UdpSocket::local() const { return {}; }
std::unique_ptr<TcpStream> connect_tcp(const std::string&, int, Millis) { return nullptr; }
}
