// Configuration backups: /system/backup/save stores the configuration as a file of the
// router's file store, /system/backup/load puts it back and reboots.
#pragma once

namespace nelvar {

// Registers /system/backup/save and /system/backup/load as stand-alone commands.
void registerBackupCommands();

}  // namespace nelvar
