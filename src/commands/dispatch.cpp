#include "commands/dispatch.hpp"

namespace tez {

bool dispatch_command(CommandRequest /*req*/) { return false; }

}  // namespace tez
