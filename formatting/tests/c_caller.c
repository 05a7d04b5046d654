/* A caller written in C: declares the four entry points as a C program sees them and
   calls them, so that the tests check the C calling convention of the exports. */
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

typedef struct {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} CGuid;

typedef struct {
    uint8_t* data;
    int32_t length;
    int32_t status;
    uint64_t reserved;
} CFormatResult;

_Static_assert(sizeof(CFormatResult) == 24, "24-byte result");

bool Vosk_AssignScript(const CGuid* id, uint16_t* text);
CFormatResult Vosk_Execute(const CGuid* id, uint8_t* data, int32_t length, int32_t codeType,
                           int32_t protocol);
bool Vosk_IsRegistered(const CGuid* id);
void Vosk_SetTransmitObject(void* object);

bool c_assign(const CGuid* id, uint16_t* text) {
    return Vosk_AssignScript(id, text);
}

bool c_is_registered(const CGuid* id) {
    return Vosk_IsRegistered(id);
}

/* Runs the program over data in place; returns the status, the length through *length. */
int32_t c_execute(const CGuid* id, uint8_t* data, int32_t* length, uint64_t* reserved) {
    CFormatResult r = Vosk_Execute(id, data, *length, 0, 0);
    *length = r.length;
    *reserved = r.reserved;
    return r.data == data ? r.status : 99;
}

void c_clear_transmit_object(void) {
    Vosk_SetTransmitObject(NULL);
}
