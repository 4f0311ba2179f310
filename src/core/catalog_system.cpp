// System settings and status, the router log and the users, in menu order.
// The order is load-bearing: config.json tables, reference renaming and the
// browser console's schema all walk menus in the order they are made here.
#include "core/schema.h"

namespace nelvar {

// Builds the system menus and then those for the log and the users, one M() call each. Menus
// marked single() hold one set of values and therefore have no columns; the others are tables.
// Most status fields are ro with an empty default and wait for a value at run time, while settings
// carry the default they start from. A name in cmds() is joined to its menu path to make the key
// used in commands.cpp, for example /system/package/enable, so a renamed command must change in
// both places.
void catalogSystem() {
    M("/system/identity", "Identity", {single(), fl({"name|MikroTik"})});

    M("/system/resource", "Resources",
      {single(), noset(), cmds("monitor"),
       fl({"uptime||ro,dur", "version||ro", "build-time||ro", "factory-software||ro",
           "free-memory||ro,int", "total-memory||ro,int", "cpu||ro", "cpu-count||ro,int",
           "cpu-frequency||ro,int", "cpu-load||ro,int", "free-hdd-space||ro,int",
           "total-hdd-space||ro,int", "write-sect-since-reboot||ro,int", "write-sect-total||ro,int",
           "bad-blocks||ro", "architecture-name||ro", "board-name||ro", "platform||ro"})});

    M("/system/resource/cpu", "CPU",
      {dyn(), norm(), noset(), cols("cpu,load,irq,disk"),
       fl({"cpu||ro", "load||ro,int", "irq||ro,int", "disk||ro,int"})});

    // The upgrade command is answered in commands.cpp with a fixed refusal saying that the
    // firmware is already up to date.
    M("/system/routerboard", "RouterBOARD",
      {single(), noset(), cmds("upgrade"),
       fl({"routerboard||ro,bool", "board-name||ro", "model||ro", "serial-number||ro",
           "firmware-type||ro", "factory-firmware||ro", "current-firmware||ro",
           "upgrade-firmware||ro"})});

    M("/system/routerboard/settings", "RouterBOARD Settings",
      {single(), fl({"auto-upgrade|false|bool", "boot-device|nand-if-fail-then-ethernet",
                     "boot-protocol|bootp", "cpu-frequency|auto", "protected-routerboot|disabled",
                     "silent-boot|false|bool"})});

    // Only gmt-offset and dst-active are read-only; time and date have no traits and can be set.
    M("/system/clock", "Clock",
      {single(),
       fl({"time||", "date||", "time-zone-autodetect|true|bool", "time-zone-name|Africa/Banjul",
           "gmt-offset|+00:00|ro", "dst-active|false|ro,bool"})});

    // In commands.cpp enable, disable and uninstall are accepted with an empty answer and change
    // nothing, so disabled stays a status here and not a setting.
    M("/system/package", "Packages",
      {noadd(), norm(), noset(), cols("name,version,build-time,size"),
       cmds("enable,disable,uninstall"),
       fl({"name||ro", "version||ro", "build-time||ro", "size||ro", "scheduled||ro",
           "disabled|false|ro,bool", "available|false|ro,bool"})});

    // Both download and install share one fixed refusal in commands.cpp.
    M("/system/package/update", "Package Update",
      {single(), cmds("check-for-updates,download,install"),
       fl({"channel|stable|enum=stable/long-term/testing/development", "installed-version||ro",
           "latest-version||ro", "status||ro"})});

    M("/system/license", "License",
      {single(), noset(), fl({"software-id||ro", "nlevel||ro", "level||ro", "features||ro"})});

    M("/system/health", "Health",
      {dyn(), norm(), noset(), cols("name,value,type"), fl({"name||ro", "value||ro", "type||ro"})});

    // The start-time is text because its default is the word startup, while interval is a true
    // duration. The owner is read-only here but can be written in /system/script.
    M("/system/scheduler", "Scheduler",
      {stdf(), uniq("name"), cols("name,start-date,start-time,interval,on-event,run-count"),
       flg("X:disabled"),
       fl({"name||req", "start-date", "start-time|startup", "interval|0s|dur", "on-event",
           "owner|admin|ro",
           "policy|ftp,reboot,read,write,policy,test,password,sniff,sensitive,romon",
           "run-count|0|ro,int", "next-run||ro"})});

    // The policy default is the same list as in the scheduler; a change to one does not reach the
    // other. There is no stdf(), so comment is listed by hand and a script has no disabled field.
    M("/system/script", "Scripts",
      {uniq("name"), cols("name,owner,last-started,run-count"), cmds("run"),
       fl({"name||req", "source||text", "owner|admin",
           "policy|ftp,reboot,read,write,policy,test,password,sniff,sensitive,romon",
           "dont-require-permissions|false|bool", "run-count|0|ro,int", "last-started||ro",
           "invalid|false|ro,bool", "comment"})});

    M("/system/script/job", "Jobs",
      {dyn(), cols("script,owner,started"),
       fl({"script||ro", "owner||ro", "started||ro", "type||ro"})});

    M("/system/ntp/client", "NTP Client",
      {single(), fl({"enabled|false|bool", "mode|unicast", "servers", "status|stopped|ro"})});

    M("/system/ntp/server", "NTP Server",
      {single(), fl({"enabled|false|bool", "broadcast|false|bool", "multicast|false|bool",
                     "manycast|false|bool"})});

    M("/system/logging", "Logging",
      {stdf(), cols("topics,action,prefix"), flg("X:disabled,I:invalid,*:default"),
       fl({"topics|info", "action|memory", "prefix", "default|false|ro,bool",
           "invalid|false|ro,bool"})});

    // Port 514 is the usual syslog port.
    M("/system/logging/action", "Logging Actions",
      {uniq("name"), cols("name,target,remote"),
       fl({"name||req", "target|memory|enum=memory/disk/echo/remote/email", "memory-lines|1000|int",
           "remote", "remote-port|514|int", "default|false|ro,bool"})});

    M("/system/note", "Note",
      {single(), fl({"note||text", "show-at-login|true|bool", "show-at-cli-login|false|bool"})});

    M("/system/history", "History",
      {dyn(), cols("action,by,policy,time"),
       fl({"action||ro", "by||ro", "policy||ro", "time||ro", "undoable|false|ro,bool"})});

    M("/log", "Log",
      {dyn(), norm(), noset(), cols("time,topics,message"),
       fl({"time||ro", "topics||ro", "message||ro"})});

    // The group refers to /user/group, which is made just after this menu, so the reference cannot
    // be checked while the menus are being built.
    M("/user", "Users",
      {stdf(), uniq("name"), cols("name,group,address,last-logged-in"), flg("X:disabled"),
       fl({"name||req", "group|full|ref=/user/group", "address", "password||hide",
           "last-logged-in||ro", "expired|false|ro,bool", "inactivity-timeout|10m|dur",
           "inactivity-policy|none"})});

    // The two literals join into one default, and the comma after web keeps it apart from sniff.
    // Dropping that comma would produce the single word websniff.
    M("/user/group", "Groups",
      {uniq("name"), cols("name,policy,skin"),
       fl({"name||req",
           "policy|local,telnet,ssh,ftp,reboot,read,write,policy,test,winbox,password,web,"
           "sniff,sensitive,api,romon,rest-api",
           "skin|default", "comment"})});

    M("/user/active", "Active Users",
      {dyn(), cols("when,name,address,via"), flg("R:radius"),
       fl({"when||ro", "name||ro", "address||ro", "via||ro", "group||ro",
           "radius|false|ro,bool"})});

    // With both minimums at zero, neither the length nor the categories of a password are limited.
    M("/user/settings", "User Settings",
      {single(), fl({"minimum-password-length|0|int", "minimum-categories|0|int"})});
}

}  // namespace nelvar
