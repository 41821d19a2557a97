// Writes the files made from the option table at build time:
//   docgen man VERSION OUTPUT      the manual page (roff)
//   docgen default OUTPUT          /etc/default/zentrik-controller-ui-server
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "config/args.hpp"
#include "default_file.hpp"
#include "man_page.hpp"

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  std::string text;
  std::string output;
  if (what == "man" && argc == 4) {
    text = zk::docgen::manPage(zk::config::Options(), argv[2]);
    output = argv[3];
  } else if (what == "default" && argc == 3) {
    text = zk::docgen::defaultFile(zk::config::Options());
    output = argv[2];
  } else {
    std::cerr << "usage: docgen man VERSION OUTPUT | docgen default OUTPUT\n";
    return 2;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "docgen: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
