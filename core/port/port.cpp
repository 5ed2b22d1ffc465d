/*
 * Defines the virtual destructors of the two executor interfaces out of line.
 */
#include "core/port/port.hpp"

namespace qvl::port {

Lane::~Lane() = default;
ClassExecutor::~ClassExecutor() = default;

}  // namespace qvl::port
