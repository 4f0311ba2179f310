// The FTP server over the router's file store: one control connection served from greeting to
// its end, with passive and active data connections opened per transfer.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "core/login_gate.h"

namespace nelvar {

struct Router;
class SockStream;

// Serves one connection to its end; runs in the caller's thread, and whoever handed the
// connection over shuts it at a reboot. peer is the remote address and local the address the
// client reached, with or without their ports; either is read from the socket when empty.
// Passive data connections listen on local's host. ticket is the connection's place in the
// service's login gate, when it came through one. A tunnelled connection gets no data
// connections.
void handleFTP(Router& r, const std::shared_ptr<SockStream>& c, const std::string& peer,
               const std::string& local, LoginTicketP ticket = nullptr, bool tunnelled = false);
// The same on a descriptor, which it closes; it shuts the connection itself at a reboot.
void handleFTP(Router& r, int fd, const std::string& peer = "", const std::string& local = "",
               LoginTicketP ticket = nullptr);

// Makes handleFTP the handler of the ftp service.
void registerFTPHandler();

// Uploads larger than this are refused whole.
constexpr size_t ftpMaxUpload = 32u << 20;

// One line of a listing for the verb "LIST", "MLSD" or "NLST": the base name, whether it is a
// folder, its size text and its time.
std::string ftpListLine(const std::string& verb, const std::string& name, bool dir,
                        const std::string& size, const std::tm& t);

}  // namespace nelvar
