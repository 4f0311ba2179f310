#include "realrouter/arp.h"

#include <gtest/gtest.h>

using namespace nelvar;

// The MAC is expected in upper case with colons whatever the listing used: 4c-5e-0c-11-22-33
// becomes 4C:5E:0C:11:22:33. All-zero and all-ones addresses yield an empty MAC.
TEST(Arp, ReadsLinuxAndWindowsTables) {
    struct Case {
        const char* output;
        bool failed;
        const char* mac;
        // Failure alone does not make output unreadable: the failed "no entry" row is readable
        // because it has text. Empty output is unreadable with the flag set and readable without
        // it.
        bool readable;
    } cases[] = {
        {"? (192.168.88.1) at 4c:5e:0c:11:22:33 [ether] on eth0\n", false, "4C:5E:0C:11:22:33",
         true},
        {"Interface: 192.168.88.10 --- 0x7\n  192.168.88.1          4c-5e-0c-11-22-33     "
         "dynamic\n",
         false, "4C:5E:0C:11:22:33", true},
        // A line with the address but no MAC is passed over; the next one decides.
        {"? (192.168.88.1) at <incomplete> on eth0\n192.168.88.1 aa:bb:cc:dd:ee:ff\n", false,
         "AA:BB:CC:DD:EE:FF", true},
        {"192.168.88.1 00-00-00-00-00-00 invalid\n", false, "", true},
        {"192.168.88.1 ff:ff:ff:ff:ff:ff\n", false, "", true},
        {"192.168.88.1 (192.168.88.1) -- no entry\n", true, "", true},
        {"", true, "", false},
        {"", false, "", true},
        // Another host's line holds a MAC but not the address.
        {"? (192.168.88.7) at 4c:5e:0c:11:22:33 [ether] on eth0\n", false, "", true},
        // The kernel's whole table: only the address's own row counts, not one it begins.
        {"IP address       HW type     Flags       HW address            Mask     Device\n"
         "192.168.88.10    0x1         0x2         aa:bb:cc:dd:ee:10     *        eth0\n"
         "192.168.88.1     0x1         0x2         4c:5e:0c:11:22:33     *        eth0\n",
         false, "4C:5E:0C:11:22:33", true},
        {"IP address       HW type     Flags       HW address            Mask     Device\n"
         "192.168.88.10    0x1         0x2         aa:bb:cc:dd:ee:10     *        eth0\n"
         "192.168.88.1     0x1         0x0         00:00:00:00:00:00     *        eth0\n",
         false, "", true},
        {"IP address       HW type     Flags       HW address            Mask     Device\n", false,
         "", true},
        {"? (192.168.88.100) at 4c:5e:0c:11:22:33 [ether] on eth0\n", false, "", true},
    };
    for (const auto& c : cases) {
        auto a = arpRead("192.168.88.1", c.output, c.failed);
        EXPECT_EQ(a.mac, c.mac) << c.output;
        EXPECT_EQ(a.readable, c.readable) << c.output;
    }
}
