// The extended asset block: ten NUL-terminated narrow fields, each filled from one
// tagged line of the scanner's asset strings. Part of PnPDeviceInfo and the payload
// of the GET_EX_ASSET_INFO reply.
#pragma once

#include <cstddef>

struct ExAssetInfo {
    char modelnumber[33];            // tag A
    char product_rel_name[33];       // tag B
    char combined_img_rel_name[33];  // tag C
    char supported_interfaces[6];    // tag D
    char DoM[10];                    // tag E
    char device_class[22];           // tag F
    char rsm_version[6];             // tag G
    char serialnumber[255];          // tag H
    char config_code[12];            // tag I
    char permanent_host[6];          // tag J
};
static_assert(sizeof(ExAssetInfo) == 416 && alignof(ExAssetInfo) == 1);
static_assert(offsetof(ExAssetInfo, modelnumber) == 0);
static_assert(offsetof(ExAssetInfo, product_rel_name) == 33);
static_assert(offsetof(ExAssetInfo, combined_img_rel_name) == 66);
static_assert(offsetof(ExAssetInfo, supported_interfaces) == 99);
static_assert(offsetof(ExAssetInfo, DoM) == 105);
static_assert(offsetof(ExAssetInfo, device_class) == 115);
static_assert(offsetof(ExAssetInfo, rsm_version) == 137);
static_assert(offsetof(ExAssetInfo, serialnumber) == 143);
static_assert(offsetof(ExAssetInfo, config_code) == 398);
static_assert(offsetof(ExAssetInfo, permanent_host) == 410);
