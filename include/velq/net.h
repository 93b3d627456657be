/* The network interface eth0: link settings and the MTU. */
#ifndef VELQ_NET_H
#define VELQ_NET_H

#ifdef __cplusplus
extern "C" {
#endif

/* Link information of eth0. */
typedef struct {
    int speed;  /* Mb/s: 10, 100 or 1000; -1 for any other reported value */
    int duplex; /* 0 half, 1 full, -1 for any other reported value */
    int mtu;    /* current MTU, -1 when it cannot be read */
} VELQETHINFO;

/* Applies the MTU (a decimal string) to eth0 when the link is gigabit and
 * stores it as MTUValue in /etc/velqinfo.conf. */
int VELQNetSetMTUValue(const char *szValue);
/* Speed and duplex are left unchanged when the driver lacks the query. */
int VELQNetGetEthInfo(VELQETHINFO *pInfo);
/* MTU of eth0; 0 when the query fails; -1 when no socket can be opened. */
int VELQNetGetMTU(void);
int VELQNetIApplyMTU(const char *szValue);
int VELQNetIStoreMTU(const char *szValue);

#ifdef __cplusplus
}
#endif
#endif
