// The provider tag in the program's own name, the host checks and the brand
// colour: text the provider (or whoever renamed the file) controls.

#include "FuzzSupport.h"
#include "brand/OvBrand.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ov;
    const std::string_view input = fuzz::text(data, size);

    const std::string host = OvBrand::taggedHost(input);
    if (!host.empty()) {
        fuzz::require(OvBrand::plausibleHost(host), "a tagged host that is no host");
        for (char c : host)
            fuzz::require(!(c >= 'A' && c <= 'Z'), "a tagged host not in lower case");
    }
    (void)OvBrand::plausibleHost(input);
    (void)OvBrand::isOrigin(input);

    if (OvBrand::hex(input))
        fuzz::require(input.find('#') != std::string_view::npos, "a colour without #");

    // The company name from the brand reply gives the window's initials.
    OvBrand brand;
    brand.company = std::string(input);
    fuzz::require(!brand.initials().empty(), "no initials");
    (void)brand.appName();
    return 0;
}
