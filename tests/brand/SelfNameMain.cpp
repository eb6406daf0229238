#include <cstdio>

#include "brand/OvBrand.h"

int main() {
    std::printf("%s", ov::OvBrand::selfName().c_str());
    return 0;
}
