// A walker for the response tests and benchmark: rewrites every file below
// ROOT at full speed in ORDER (name, reverse or native), as the demo's
// simulated ransomware does, and prints each finished file's path on
// standard output.
#include <cstdio>
#include <string>

#include "hosts/decoyd/demo/ransomware_simulator.h"

int main(int argc, char** argv) {
  const std::string order = argc == 3 ? argv[1] : "";
  if (order != "name" && order != "reverse" && order != "native") {
    std::fputs("usage: decoyd_test_walker name|reverse|native ROOT\n", stderr);
    return 2;
  }
  Decoyd::WalkAndRewrite(argv[2],
                         order == "name"      ? Decoyd::WalkOrder::kName
                         : order == "reverse" ? Decoyd::WalkOrder::kReverse
                                              : Decoyd::WalkOrder::kNative,
                         1);
  return 0;
}
