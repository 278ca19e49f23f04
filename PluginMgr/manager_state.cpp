// The one definition of the manager's process-wide state (manager_state.h).
#include "manager_state.h"

ManagerState g_manager;
