/*
 * Supplies the two fallbacks a Host inherits unless it overrides them itself.
 */
#include "epg/core/host.hpp"

#include "epg/core/errors.hpp"

namespace epg {

void Host::print_output(std::string_view bytes) { print_line(bytes); }

std::string Host::failure_text(const std::exception_ptr& failure) { return what_of(failure); }

}  // namespace epg
