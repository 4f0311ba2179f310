// What differs between the host systems the program runs on, behind a few small functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace nelvar {

// The program file, links resolved; "" when the program cannot find itself.
std::string exePath();
// The folder of the program file, links resolved; "." when the program cannot find itself.
std::string exeDir();

// A peer that goes away while the program writes to it is a failed write, not the end of the
// process; called once at process start.
void ignoreBrokenPipes();

// Every lab router listens on eight ports: the soft limit of open files goes up to the hard
// one at process start.
void raiseOpenFileLimit();
// Caps the C library's heaps, before the first thread starts.
void fewMallocArenas();
// Hands the memory freed after a large, refused reply back to the system: the C library
// would otherwise keep it for good.
void giveBackFreedMemory();

// Names the calling thread as ps -L and /proc show it, so that a count of a router's threads
// says what each one waits for; cut to the system's 15 characters.
void nameTask(const char* name);

// Takes over the interrupt and terminate signals; call before any task starts. Until
// armStopSignal runs, an interrupt ends the process at once as usual.
void takeStopSignals();
// From now on the first interrupt (Ctrl+C) or terminate signal asks for an orderly stop,
// and later ones are ignored.
void armStopSignal();
// Arms the stop signal and waits for it.
void waitStopSignal();

// Opens the URL in the desktop's browser when one can be started; returns at once and
// reports nothing when none can.
void openBrowser(const std::string& url);

// The per-user folder for application data ("~/.config" on Linux).
std::string userConfigDir();

// One IPv4 address of a network interface of this PC, in host byte order.
struct HostAddr4 {
    std::string iface;
    uint32_t ip = 0;
    uint32_t mask = 0;
};
// The IPv4 addresses of the PC's interfaces that are up, loopback left out, in system order.
std::vector<HostAddr4> hostIPv4();
// Every IPv4 address of the PC's interfaces, those that are down and loopback included, in
// system order.
std::vector<HostAddr4> allHostIPv4();
// Every address of the PC's interfaces as text, IPv4 and IPv6 (no zone), loopback and
// interfaces that are down included.
std::vector<std::string> hostAddressTexts();
// The PC's own host name; "" when it has none.
std::string pcHostName();
// Whether the PC has a network interface of this name.
bool hasInterface(const std::string& name);
// The system's IPv4 neighbour table as the text of /proc/net/arp; "" where there is none.
std::string neighbourTableText();
// The system's ARP table, or its entry for ip, as the system prints it, asked without name
// look-ups (with a name server that does not answer they take seconds); at most 3 s. failed
// is set when the table could not be read.
std::string arpTableText(const std::string& ip, bool& failed);
// The Windows PowerShell program: from the search path, else the system's own copy; "" when
// there is none. Never the current folder, where anyone could have put one.
std::string powerShellPath();
// The interface through which the PC's default route leaves, or empty when none is known.
std::string defaultRouteIface();

// The PC's own IPv4 address and, when known, the network of the interface that carries it.
struct hostAddr {
    uint32_t ip = 0;
    bool hasNet = false;
    uint32_t net = 0;
    uint32_t mask = 0;

    // "192.168.1.37/24"; "192.168.1.100/24" when no network is known.
    std::string String() const;
};

// This PC's own address, or none when it has none; a found address is reused for 30 s, a
// failed look-up is repeated at the next call. Reads only the PC's own interface list and
// routing table, so it sends nothing. Takes a lock of its own, which may be taken while the
// router lock is held; nothing else is locked under it.
std::optional<hostAddr> hostNet();
// The text form of such an address, the stand-in's when the PC has none, so that every view
// of the router names the PC alike.
std::string hostText(const std::optional<hostAddr>& pc);
// The PC's default gateway: the routing table's when it names one, else the first host of the
// PC's network; "192.168.1.1" when no network is known.
std::string hostGateway(const std::optional<hostAddr>& pc);
// The default gateway of the system routing table, dotted; empty when the table cannot be
// read (always so on Windows) or has no default route.
std::string linuxGateway();
// The same, read from the text of such a table.
std::string routeTableGateway(std::string_view table);
// Creates or truncates a file with the given rights (also when it existed with other rights),
// writes the bytes and flushes them to the disk. The error text, or "" on success.
std::string writeFileMode(const std::string& path, std::string_view data, int mode);
// The same, readable and writable by its owner only.
std::string writePrivateFile(const std::string& path, std::string_view data);
// The whole content of a file; "" (and ok false) when it cannot be read.
std::string readWholeFile(const std::string& path, bool* ok = nullptr);

// Creates a file that must not exist yet, with the given rights, writes the bytes and flushes
// them to the disk. Whatever stands at the name, a link above all, makes it fail with EEXIST's
// text: nothing is ever written through a link. The error text, or "" on success.
std::string writeNewFile(const std::string& path, std::string_view data, int mode);
// Flushes a folder's own entries (the files made, renamed or removed in it) to the disk, so
// that after a power loss a renamed file is found under its new name. The error text, or "";
// a file system that cannot flush folders counts as done.
std::string syncFolder(const std::string& dir);

// How a read of a file that must be a plain file went.
enum class PlainRead { ok, missing, notPlain, failed };

// A file of the data folder opened the one way such files are opened: no link followed at
// its last element, never waited on (a FIFO or device at its name is refused, not read), and
// read no further than a bound fit for its kind, so that an endless or huge file costs
// neither the start nor the memory. Read in pieces as a stream, or whole.
class PlainFile : public std::streambuf {
  public:
    PlainFile() = default;
    ~PlainFile() override;
    PlainFile(const PlainFile&) = delete;
    PlainFile& operator=(const PlainFile&) = delete;

    // Opens path for reading at most bound bytes. why describes what stood there instead
    // ("a folder", "a link", "a link to nothing", "a FIFO", ...) or gives the system's error
    // text; a file larger than bound is refused before anything of it is read (failed, "too
    // large to read").
    PlainRead open(const std::string& path, uint64_t bound, std::string& why);
    // The size the file had when it was opened, also when it was refused as too large.
    uint64_t size() const { return size_; }
    // The whole file from its start, as readPlainFile gives it.
    PlainRead readAll(std::string& out, std::string& why);

  protected:
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    int_type underflow() override;

  private:
    void close();
    intptr_t fd_ = -1;
    uint64_t size_ = 0, bound_ = 0, given_ = 0;
    int err_ = 0;  // of the last read that failed
    char one_ = 0;
};

// Reads a whole file through PlainFile: a plain file of at most bound bytes.
PlainRead readPlainFile(const std::string& path, std::string& out, std::string& why,
                        uint64_t bound);
// What stands at a path, for a message: "a plain file", "a folder", "a link", "a FIFO",
// "a device", "a socket", or "no plain file".
std::string entryKindText(const std::string& path);

// A data folder held for one process: no second process holds it while this one lives, and
// the system drops the hold when the process ends in any way (kill -9 included).
class FolderHold {
  public:
    ~FolderHold();
    FolderHold(const FolderHold&) = delete;
    FolderHold& operator=(const FolderHold&) = delete;

  private:
    friend std::unique_ptr<FolderHold> holdFolder(const std::string&, std::string&, bool*);
    explicit FolderHold(intptr_t h) : handle_(h) {}
    intptr_t handle_;
};
// Holds the folder through its file "nelvar.lock", which names the holding process. Null with
// err set when another process holds it, or when no plain file of the folder's own can be
// held there; null with err empty when the folder cannot hold the file at all (a folder
// nobody may write to needs no hold). A lock file with other names as well (a hard link) is
// not written to, since the number would reach a file elsewhere: err says so and linked is
// set, so that the caller may move it aside and try again.
std::unique_ptr<FolderHold> holdFolder(const std::string& dir, std::string& err,
                                       bool* linked = nullptr);

// Makes the system acknowledge what arrived on a TCP socket at once instead of delaying the
// acknowledgement; the system forgets it again, so it is asked after every read.
void quickAckNow(int fd);

// Asks the system to back the whole pages of a large buffer with huge pages, so that filling
// it takes a few page faults instead of one per 4 KB. Only a hint: it may be ignored.
void adviseHugePages(void* data, size_t size);

// Gives the calling thread's heap its first bytes in one request to the system instead of a
// page fault for each page as allocations first touch them: on a virtual machine such a
// fault can cost ten times the page's share of one request, and a start touches hundreds.
// The memory stays with the heap for the allocations that follow. Only a hint.
void warmHeap(size_t bytes);

// Asks that the heap the calling thread allocates from be backed by huge pages from here on,
// for a thread that is filling a large table: thousands of rows touch thousands of fresh
// pages, and on a virtual machine the first touch of each small page costs a fault that
// takes longer than making the row. Cheap when nothing changed since the last call. Only a
// hint: it may be ignored.
void hugePagesForThisHeap();
// Told by whatever fills a table (or a copy of one) as it reaches rows rows: from the size
// of a bulk fill on (a load, an import, a script), it asks now and then for huge pages.
void tableGrew(size_t rows);

// The lowest address of the calling thread's stack, or 0 when it cannot be told.
uintptr_t stackLow();
// About where the calling thread's stack is now (stacks grow down).
uintptr_t stackNow();

}  // namespace nelvar
