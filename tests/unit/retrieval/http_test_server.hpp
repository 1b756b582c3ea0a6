// The loopback HTTP server of the retrieval tests (http_test_server.py: the end-to-end tests'
// RecordingServer of tests/e2e/support.py with the routes those tests use), started once per test
// program on first use and stopped when the program's tests end.
#pragma once

#include <string>

namespace epg::test_support {

// "http://127.0.0.1:<port>" of the loopback server, starting it on first use. Throws
// std::runtime_error when it cannot be started.
std::string server_base();

}  // namespace epg::test_support
