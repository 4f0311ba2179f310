// The FTP server over the router's file store: one control connection served from greeting to
// its end, with passive and active data connections opened per transfer.
#pragma once

#include <ctime>
#include <string>

#include "core/login_gate.h"

namespace nelvar {

struct Router;

// Serves one connected socket to its end and closes it; runs in the caller's thread. peer is
// the remote "host:port" and local the address the client reached; either is read from the
// socket when empty. Passive data connections listen on local's host.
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
