// Stands in for a hardware pin on a target without pins: the bit-banged I2C bus writes its
// clock and data levels here and reads them back as the input level.
#pragma once

#include <cstdint>

extern int32_t g_VC_PlaceHolder_Value_INT;
void g_VC_PlaceHolder_Function_VOID(void);
char g_VC_PlaceHolder_Function_CHAR(void);
int g_VC_PlaceHolder_Function_INT(void);
