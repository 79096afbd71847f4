/*
 * Simulated wiringPi I2C: the subset that veskel-pi uses, with wiringPi's
 * names and signatures. On a Raspberry Pi the same include resolves to the
 * installed library's header.
 *
 * wiringPiI2CSetup gives a real file descriptor (close() it as usual) aimed at
 * a 7-bit device address on the Pi's bus. Every other call is one bus transfer
 * on such a descriptor at 100 kHz:
 *   wiringPiI2CWriteReg8  S A2 reg data P
 *   wiringPiI2CReadReg8   S A2 reg Sr A3 data(NACK) P
 *   wiringPiI2CReadReg16  S A2 reg Sr A3 low high(NACK) P   result low | high << 8
 *   wiringPiI2CWrite      S A2 data P
 *   wiringPiI2CRead       S A3 data(NACK) P
 * (A2/A3 stand for the address byte of the handle's device.) Writes give 0 on
 * success and -1 on failure, reads the value or -1: a byte not acknowledged,
 * or a descriptor that is closed or was not made by wiringPiI2CSetup.
 */
#ifndef VESKEL_SIM_WIRINGPI_I2C_H
#define VESKEL_SIM_WIRINGPI_I2C_H

#ifdef __cplusplus
extern "C" {
#endif

/* A descriptor for the device. When the bus cannot be opened (no descriptor
 * left, VESKEL_SIM_NO_I2C=1) or the address is outside 0..127, prints "Unable
 * to open I2C device: <cause>" or "Unable to select I2C device: <cause>" on
 * standard error and ends the process with EXIT_FAILURE, as wiringPi 3.x
 * does; with WIRINGPI_CODES set in the environment it returns -1 instead. */
int wiringPiI2CSetup(const int devId);

int wiringPiI2CRead(int fd);
int wiringPiI2CWrite(int fd, int data);
int wiringPiI2CWriteReg8(int fd, int reg, int data);
int wiringPiI2CReadReg8(int fd, int reg);
int wiringPiI2CReadReg16(int fd, int reg);

#ifdef __cplusplus
}
#endif

#endif
