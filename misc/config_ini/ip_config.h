// The module's network record, the check of dotted IPv4 texts, staging of
// network changes in the parameter store, and the exchange of network
// settings through "/mnt/setip.txt" and "/mnt/curip.txt" on the SD card.
#pragma once

#include <cstdint>
#include <string>

// The module's own address, netmask and gateway (in force on eth0 from the
// start until the next start) and the camera's address and port. The camera
// fields change at run time under camera_address_lock() (net/link_state.h), the lock the
// camera connector holds while it copies them.
struct net_config_t {
    char ip[16];
    char netmask[16];
    char gateway[16];
    char VideoAddress[16];
    uint32_t VideoPort;
};

net_config_t* get_net_config(void);
void print_net_config(void);

// 0 when text is four dotted decimal groups 0..255 (blanks around allowed),
// else -1 with the number of the rule that failed in the log.
int check_network_address_string(const char* text);
// True when both texts name the same IPv4 address (texts that are no
// address compare as texts).
bool same_ipv4_address(const std::string& a, const std::string& b);

// Stages the module address settings (section "AI_NET_CFG" only) that
// differ from what is staged (the pending parameter file's values while a
// change waits for the restart, else those in force), as one write.
// 1 when they were staged, 0 when nothing differed, -1 when they could not
// be saved.
int SetNetConfig(const char* ip, const char* netmask, const char* gateway, const char* section);
// Stages a new camera address and port as one write and then puts them in
// force (the camera link drops and reconnects). 0 when saved or nothing
// changed; -1 when they could not be saved: memory stays as the file has it.
int SetTcpClientInfo(const char* address, int port);
int extern_set_net_config(const char* ip, const char* netmask, const char* gateway, const char* section);
int extern_tcp_client_info(const char* address, int port);
// The set-IP command's change: the module's settings and the camera's
// address and port compared as above and staged together as one write (all
// or none), then the camera change put in force and, when a card is
// mounted, its "/mnt/setip.txt" rewritten with the saved settings. 1 when
// the module's own settings were staged (a restart puts them in force), 0
// when saved otherwise or nothing differed, -1 when nothing could be saved.
int extern_set_ip_config(const char* ip, const char* netmask, const char* gateway, const char* address, int port);

// Current settings into "/mnt/curip.txt".
int IP_Network_Ini_Read(void);
int Protocol_Ini_Read(void);
// Requests from "/mnt/setip.txt", as SetNetConfig and SetTcpClientInfo
// return: IP_Network_Ini_Write 1 when the module's settings were staged.
// A request that would give the module and the camera one address is
// refused (logged once) and the current value kept. A file larger than
// kExchangeFileMax is not read.
int IP_Network_Ini_Write(void);
int Protocol_Ini_Write(void);
// The whole exchange after the card is mounted (setip.txt read once);
// reboots when the module's own settings changed. 0.
int IP_SDCard_Mount_rw_ontick(void);
// Reads section:key of "/mnt/setip.txt" into destination (16 bytes):
// 1 found, 0 missing, -1 longer than 15 characters (nothing copied).
int get_setip_value(const char* section, const char* key, char* destination);

// The card's exchange files are under 1 KiB; a larger one than this is
// left alone (logged), so that no card can hold the storage thread or fill
// memory with it.
inline constexpr long long kExchangeFileMax = 64 * 1024;
