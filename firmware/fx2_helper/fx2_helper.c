/*
 * EEPROM helper firmware for the controller sensor family.
 *
 * The driver halts the controller's CPU, downloads this program into its RAM
 * and lets it run. It answers two vendor requests on endpoint 0 and leaves
 * every standard request to the controller's USB core:
 *
 *   0xA9 host-to-device  write wLength bytes to the boot EEPROM at address wValue
 *   0xA9 device-to-host  read wLength bytes of the boot EEPROM from address wValue
 *   0xC9 host-to-device  one data byte: 0x01 lets the EEPROM be written (its
 *                        write-protect pin, port A bit 0, driven low), else
 *                        protects it again; so an update that failed while
 *                        this program ran can simply be run again
 *
 * The boot EEPROM sits on the I2C bus at device address 0x51 with 16-bit
 * addressing and 64-byte write pages. Data arrives in endpoint-0 packets of at
 * most 64 bytes; each is written as page-sized pieces that never cross a page
 * boundary, and the EEPROM's internal write cycle is awaited by polling its
 * acknowledge.
 */
#include <stdint.h>

/* Port A: output enable and data (special function registers). */
__sfr __at(0x80) IOA;
__sfr __at(0xB2) OEA;
#define WRITE_PROTECT_PIN 0x01

/* Controller registers in external data space. */
#define XREG(addr) (*(volatile __xdata uint8_t *)(addr))
#define USBIRQ XREG(0xE65D)
#define I2CS XREG(0xE678)
#define I2DAT XREG(0xE679)
#define I2CTL XREG(0xE67A)
#define EP0BCH XREG(0xE68A)
#define EP0BCL XREG(0xE68B)
#define EP0CS XREG(0xE6A0)
#define EP0BUF ((volatile __xdata uint8_t *)0xE740)
#define SETUPDAT ((volatile __xdata uint8_t *)0xE6B8)

#define SUDAV 0x01     /* USBIRQ: a setup packet arrived */
#define EP0_STALL 0x01 /* EP0CS */
#define EP0_BUSY 0x02
#define EP0_HSNAK 0x80

#define I2C_START 0x80 /* I2CS */
#define I2C_STOP 0x40
#define I2C_LASTRD 0x20
#define I2C_BERR 0x04
#define I2C_ACK 0x02
#define I2C_DONE 0x01
#define I2C_400KHZ 0x01 /* I2CTL */

#define EEPROM_WRITE 0xA2 /* device 0x51, write */
#define EEPROM_READ 0xA3
#define EEPROM_PAGE 64u
#define REQ_EEPROM 0xA9
#define REQ_WRITE_PROTECT 0xC9

static __xdata uint8_t page[64];

static uint8_t i2c_wait(void) {
  while (!(I2CS & I2C_DONE)) {
    if (I2CS & I2C_BERR) return 0;
  }
  return 1;
}

static void i2c_stop(void) {
  I2CS |= I2C_STOP;
  while (I2CS & I2C_STOP) {
  }
}

/* Sends the start condition and a device address; 1 when acknowledged. */
static uint8_t i2c_address(uint8_t device) {
  I2CS |= I2C_START;
  I2DAT = device;
  return i2c_wait() && (I2CS & I2C_ACK);
}

static uint8_t i2c_send(uint8_t value) {
  I2DAT = value;
  return i2c_wait() && (I2CS & I2C_ACK);
}

/* Waits for the end of the EEPROM's write cycle (it acknowledges again). */
static void eeprom_settle(void) {
  while (!i2c_address(EEPROM_WRITE)) {
    i2c_stop();
  }
  i2c_stop();
}

/* Writes n bytes (one page at most, not crossing a page) at address. */
static uint8_t eeprom_write(uint16_t address, const __xdata uint8_t *bytes, uint8_t n) {
  uint8_t ok = i2c_address(EEPROM_WRITE) && i2c_send(address >> 8) && i2c_send(address & 0xFF);
  uint8_t i;
  for (i = 0; ok && i < n; ++i) ok = i2c_send(bytes[i]);
  i2c_stop();
  if (ok) eeprom_settle();
  return ok;
}

static uint8_t eeprom_read(uint16_t address, volatile __xdata uint8_t *bytes, uint8_t n) {
  uint8_t i;
  if (n == 0) return 1;
  if (!(i2c_address(EEPROM_WRITE) && i2c_send(address >> 8) && i2c_send(address & 0xFF))) {
    i2c_stop();
    return 0;
  }
  if (!i2c_address(EEPROM_READ)) {
    i2c_stop();
    return 0;
  }
  (void)I2DAT; /* a dummy read starts the first byte */
  for (i = 0; i < n; ++i) {
    if (!i2c_wait()) return 0;
    if (i + 1 == n) I2CS |= I2C_LASTRD;
    if (i + 1 == n) I2CS |= I2C_STOP;
    bytes[i] = I2DAT;
  }
  while (I2CS & I2C_STOP) {
  }
  return 1;
}

/* One endpoint-0 packet of a write: split at page boundaries. */
static uint8_t write_packet(uint16_t address, uint8_t n) {
  uint8_t i, done = 0;
  for (i = 0; i < n; ++i) page[i] = EP0BUF[i];
  while (done < n) {
    uint8_t room = EEPROM_PAGE - ((address + done) & (EEPROM_PAGE - 1));
    uint8_t piece = n - done < room ? n - done : room;
    if (!eeprom_write(address + done, page + done, piece)) return 0;
    done += piece;
  }
  return 1;
}

static void eeprom_request(void) {
  uint16_t address = SETUPDAT[2] | (SETUPDAT[3] << 8);
  uint16_t left = SETUPDAT[6] | (SETUPDAT[7] << 8);
  uint8_t ok = 1;
  if (SETUPDAT[0] & 0x80) {
    while (ok && left) {
      uint8_t n = left > 64 ? 64 : left;
      while (EP0CS & EP0_BUSY) {
      }
      ok = eeprom_read(address, EP0BUF, n);
      EP0BCH = 0;
      EP0BCL = n;
      address += n;
      left -= n;
    }
  } else {
    while (ok && left) {
      uint8_t n;
      EP0BCL = 0; /* arm endpoint 0 for the next data packet */
      while (EP0CS & EP0_BUSY) {
      }
      n = EP0BCL;
      if (n == 0 || n > left) break;
      ok = write_packet(address, n);
      address += n;
      left -= n;
    }
  }
  if (ok) {
    EP0CS |= EP0_HSNAK;
  } else {
    EP0CS |= EP0_STALL;
  }
}

/* The write-protect request's one data byte. */
static void write_protect_request(void) {
  EP0BCL = 0;
  while (EP0CS & EP0_BUSY) {
  }
  if (EP0BCL >= 1 && EP0BUF[0] == 0x01) {
    IOA &= ~WRITE_PROTECT_PIN;
  } else {
    IOA |= WRITE_PROTECT_PIN;
  }
  EP0CS |= EP0_HSNAK;
}

void main(void) {
  IOA |= WRITE_PROTECT_PIN; /* protected until asked otherwise */
  OEA |= WRITE_PROTECT_PIN;
  I2CTL = I2C_400KHZ;
  for (;;) {
    if (!(USBIRQ & SUDAV)) continue;
    USBIRQ = SUDAV; /* writing one clears the request flag */
    if ((SETUPDAT[0] & 0x60) == 0x40 && SETUPDAT[1] == REQ_EEPROM) {
      eeprom_request();
    } else if (SETUPDAT[0] == 0x40 && SETUPDAT[1] == REQ_WRITE_PROTECT) {
      write_protect_request();
    } else {
      EP0CS |= EP0_STALL;
    }
  }
}
