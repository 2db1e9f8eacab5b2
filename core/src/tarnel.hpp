#pragma once

// Everything an application needs: the runtime, contexts, sockets, messages and the log sink.

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/time.hpp"
#include "context.hpp"
#include "log/log.hpp"
