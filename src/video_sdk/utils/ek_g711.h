#ifndef EK_G711_H_
#define EK_G711_H_

#include <cstdint>

extern "C" {

/* ITU-T G.711 A-law and µ-law codes to 16-bit linear samples. */
int16_t ek_g711a_to_linear(uint8_t a);
int16_t ek_g711u_to_linear(uint8_t u);

}  // extern "C"

#endif  // EK_G711_H_
