// The task types at the include path the end-to-end tests of the service
// use; they live with the task runner.
#pragma once

#include "server/tasks/task.h"
