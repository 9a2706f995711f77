// The model-installation queues at the include path the end-to-end tests of
// the service use; they live in a part of their own.
#pragma once

#include "server/models/model_manager.h"
