// The pin placeholders: a level that reads back what was written, and empty pin functions.
#include "Libs/PinPlaceholder.h"

int32_t g_VC_PlaceHolder_Value_INT = 0;

void g_VC_PlaceHolder_Function_VOID(void) {}
char g_VC_PlaceHolder_Function_CHAR(void) { return 0; }
int g_VC_PlaceHolder_Function_INT(void) { return 0; }
