/*
 * Simulated wiringPi: the GPIO and timing subset that veskel-pi uses, with
 * wiringPi's names, signatures and constants. On a Raspberry Pi the same
 * include resolves to the installed library's header.
 *
 * Pins are BCM GPIO numbers (wiringPiSetupGpio). BCM GPIO 4 carries the
 * PCF8563's open-drain INT line; every other pin has nothing connected.
 */
#ifndef VESKEL_SIM_WIRINGPI_H
#define VESKEL_SIM_WIRINGPI_H

#ifdef __cplusplus
extern "C" {
#endif

#define LOW 0
#define HIGH 1

/* pinMode */
#define INPUT 0
#define OUTPUT 1

/* pullUpDnControl */
#define PUD_OFF 0
#define PUD_DOWN 1
#define PUD_UP 2

/* 0, as wiringPi 3.x returns whenever it returns; -1 only as injected fault
 * (VESKEL_SIM_SETUP_FAIL=1). */
int wiringPiSetupGpio(void);

/* INPUT or OUTPUT; other modes are ignored. */
void pinMode(int pin, int mode);
/* PUD_OFF, PUD_DOWN or PUD_UP; other values are ignored. */
void pullUpDnControl(int pin, int pud);
/* LOW or HIGH. An output reads back its level. An input reads the line: GPIO 4
 * low while the chip pulls INT low, otherwise the pull resistor's level; with
 * PUD_OFF a released line floats and reads the level last read. After reset
 * GPIO 0-8 are pulled up and the others down, as on the BCM2835. */
int digitalRead(int pin);
/* The level the pin drives as an output: LOW, or HIGH for any other value. */
void digitalWrite(int pin, int value);

/* Waits howLong milliseconds (simulated time advances at once with
 * VESKEL_SIM_CLOCK=virtual). */
void delay(unsigned int howLong);

#ifdef __cplusplus
}
#endif

#endif
