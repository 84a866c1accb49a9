// How a message of a service other than the overlay's own reaches that
// service's handler: looked up by service name; a message for a service
// nobody here serves returns to its sender as failed (no service) when this
// node is its target, and one the handler refuses at its target returns as
// failed when its sender asked for failure answers.
#pragma once

#include <functional>
#include <string>

#include "engine.h"

class TBXServiceHandler;

// The handler the engine runs for every service message (onServiceMessage).
// lookup gives the service's handler by name, or null.
TBXEngine::Handler tbxServiceDispatcher(
    TBXEngine& engine, std::function<TBXServiceHandler*(const std::string&)> lookup);
