// The stand-in as a program, for runs that cannot host it in-process (the Windows tests under
// wine): prints its address, the test authority's certificate file, the signing key and the
// address of its server with an untrusted certificate, one per line, then serves until its
// standard input closes. Paths beginning "/fault/<name>" answer with
// that fault.
#include <iostream>
#include <string>

#include "quorvel/tools/cloud_stand_in.hpp"

int main() {
  quorvel::tools::CloudStandIn stand_in;
  stand_in.set_news(R"([{"id":"n1","ar":"ar","en":"en"}])");
  std::cout << stand_in.base_url() << "\n"
            << stand_in.ca_file().string() << "\n"
            << stand_in.public_key_text() << "\n"
            << stand_in.untrusted_base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
