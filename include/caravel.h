// Caravel: the public API of the serial-communications library in one
// header. Programs and tests include this; each layer's own header declares
// its part.
#pragma once

#include "port/port.h"
#include "uart/uart8250.h"
#include "chario/chario.h"
#include "modem/modem.h"
#include "xfer/xfer_codes.h"
#include "xfer/xfer.h"
#include "zmodem/zmodem.h"
#include "xmodem/xmodem.h"
#include "ascii/ascii.h"
#include "kermit/kermit.h"
