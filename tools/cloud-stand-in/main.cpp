// The stand-in as a program, for runs that cannot host it in-process (the Windows tests under
// wine): prints its address, the test authority's certificate file, the signing key and the
// address of its server with an untrusted certificate, one per line, then serves until its
// standard input closes. Paths beginning "/fault/<name>" answer with
// that fault; with QUORVEL_STAND_IN_MINISIGN naming the minisign test files, "/case/<name>" serves
// plug-in download cases.
#include <cstdlib>
#include <iostream>
#include <string>

#include "content_routes.hpp"
#include "quorvel/tools/cloud_stand_in.hpp"

int main() {
  quorvel::tools::CloudStandIn stand_in;
  stand_in.set_news(R"([{"id":"n1","ar":"ar","en":"en"}])");
  // Plug-in download cases from the test run's signed files.
  if (const char* dir = std::getenv("QUORVEL_STAND_IN_MINISIGN"))
    quorvel::tools::serve_plugin_cases(stand_in, dir);
  std::cout << stand_in.base_url() << "\n"
            << stand_in.ca_file().native() << "\n"
            << stand_in.public_key_text() << "\n"
            << stand_in.untrusted_base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
