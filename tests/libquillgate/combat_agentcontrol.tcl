# An independent client (the Tcl ORB) of the agent-control object.
#   tclsh combat_agentcontrol.tcl TYPES.tcl IOR
# Prints one line per answer, or "ERROR <text>" and exits 1.
package require combat
source [lindex $argv 0]
corba::init
if {[catch {
    set ac [corba::string_to_object [lindex $argv 1]]
    puts [$ac getVersionString]
    puts [$ac getAgentTCPPort]
    puts [$ac getSpeedLimitUL]
    $ac setSpeedLimitUL 48
    puts [$ac getSpeedLimitUL]
    set status [$ac getStatString]
    puts [string length $status]
    puts [lindex [split $status "\n"] 0]
    puts [$ac isSynced]
} err]} {
    puts "ERROR $err"
    exit 1
}
