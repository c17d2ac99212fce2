/*
 * Gives the countdown timer short C names by passing each call straight to the HAL, which does all
 * timing and keeps its state in the caller's Timer.
 */
#include "utils_timer.h"

extern "C" {

void InitTimer(Timer *timer) {
    HAL_Timer_init(timer);
}
void countdown_ms(Timer *timer, unsigned int timeout_ms) {
    HAL_Timer_countdown_ms(timer, timeout_ms);
}
void countdown(Timer *timer, unsigned int timeout) {
    HAL_Timer_countdown(timer, timeout);
}
bool expired(Timer *timer) {
    return HAL_Timer_expired(timer);
}
uint32_t left_ms(Timer *timer) {
    return HAL_Timer_left_ms(timer);
}

}  // extern "C"
