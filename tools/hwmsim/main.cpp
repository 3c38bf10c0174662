// hwmsim: the hardware-monitor provider on the simulated platform.
#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"

int main(int argc, char **argv) {
#if !defined(HWM_IMAGE_RUNNER)
  hwmsim::run_32_bit_hwmsim_for_image(argc, argv);
#endif
  return hwmsim::run_hwmsim(std::vector<std::string>(argv + 1, argv + argc),
                            {std::cin, std::cout, std::cerr});
}
