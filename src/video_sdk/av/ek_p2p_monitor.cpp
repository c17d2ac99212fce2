#include "av/ek_p2p_monitor.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "av/ek_avt_chn_mgmt.h"
#include "ek_dm_core.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_import.h"

namespace {

constexpr int kDeinitSteps = 30;
constexpr uint32_t kDeinitStepMs = 500;

struct Monitor {
    p2p_keep_alive_s keep_alive;  // kept for the application; the loop does not use it
    ek_p2p_restart_fn restart;
    std::atomic<bool> task_run;
    std::atomic<bool> task_end;
    ThreadParams thread;
    bool started;
    // Wakes the round's sleep early when the monitor stops, so a stop is not a 500 ms wait,
    // and the wait of an online monitor when there is news (woken, under mu).
    std::mutex mu;
    std::condition_variable wake;
    bool woken;
};

Monitor g_monitor;
std::atomic<int> g_restart_flag;

// The connection core's news (connection lost, or back) and a failure event's restart.
void monitor_wake() {
    {
        std::lock_guard<std::mutex> lock(g_monitor.mu);
        g_monitor.woken = true;
    }
    g_monitor.wake.notify_all();
}

// One round of the loop; true when the library is to restart. A restart ends every viewer's
// session, LAN viewers included, who do not need the cloud at all: while anyone watches, the
// offline and failure-event restarts wait (the failure flag stays pending) instead of
// cutting them off every 15.5 s.
bool restart_due(int *offline_rounds, bool *deferred_logged) {
    bool due = false;
    const bool watching = nubra_ek_avt_get_app_connect_num() > 0;
    if (nubra_ek_dm_get_mqtt_status()) {
        nubra_ek_dm_set_mqtt_status(0);
        if (!watching) {
            Log_i("p2p reset for mqtt reconnect");
            due = true;
        } else {
            Log_i("mqtt reconnect while p2p playing, p2p not reset");
        }
    }
    if (!nubra_ek_dm_get_template_client()) {
        if (++*offline_rounds > EK_P2P_MONITOR_OFFLINE_ROUNDS) {
            if (!watching) {
                Log_i("p2p reset for mqtt offline over a while %d", *offline_rounds);
                due = true;
            } else {
                Log_i("mqtt offline while p2p playing, p2p not reset");
            }
            *offline_rounds = 0;
        }
    } else {
        *offline_rounds = 0;
    }
    if (g_restart_flag.load()) {
        if (!watching) {
            g_restart_flag.store(0);
            *deferred_logged = false;
            due = true;
        } else if (!*deferred_logged) {
            Log_i("p2p restart asked while p2p playing, deferred");
            *deferred_logged = true;
        }
    }
    return due;
}

void monitor_thread(void *arg) {
    Monitor *m = static_cast<Monitor *>(arg);
    Log_i("%s begin", m->thread.thread_name);
    int offline_rounds = 0;
    bool deferred_logged = false;
    while (m->task_run.load()) {
        if (restart_due(&offline_rounds, &deferred_logged) && m->restart) m->restart();
        // Offline rounds and a deferred restart go by the clock; online with nothing pending no
        // round has anything to do until the core or a failure event wakes the monitor.
        const bool timed = !nubra_ek_dm_get_template_client() || g_restart_flag.load() != 0;
        std::unique_lock<std::mutex> lock(m->mu);
        const auto woken = [m] { return !m->task_run.load() || m->woken; };
        if (timed)
            m->wake.wait_for(lock, std::chrono::milliseconds(EK_P2P_MONITOR_ROUND_MS), woken);
        else
            m->wake.wait(lock, woken);
        m->woken = false;
    }
    Log_i("%s end", m->thread.thread_name);
    // Notified under the lock: once deinit sees task_end this thread no longer touches the
    // condition, which a new init may then reuse.
    std::lock_guard<std::mutex> lock(m->mu);
    m->task_end.store(true);
    m->wake.notify_all();
}

}  // namespace

extern "C" {

int ek_p2p_monitor_init(p2p_keep_alive_s *keep_alive, local_net_info_s *net_info, ek_p2p_restart_fn restart) {
    (void)net_info;
    if (!keep_alive || !restart) {
        Log_e("input parameter is NULL!");
        return -1;
    }
    if (g_monitor.started) {
        Log_e("p2p monitor is running!");
        return -1;
    }
    g_restart_flag.store(0);
    g_monitor.keep_alive = *keep_alive;
    g_monitor.restart = restart;
    g_monitor.task_end.store(false);
    g_monitor.task_run.store(true);
    {
        std::lock_guard<std::mutex> lock(g_monitor.mu);
        g_monitor.woken = false;
    }
    std::memset(&g_monitor.thread, 0, sizeof g_monitor.thread);
    g_monitor.thread.thread_name = "p2p_monitor";
    g_monitor.thread.thread_func = monitor_thread;
    g_monitor.thread.user_arg = &g_monitor;
    nubra_ek_dm_set_conn_notify(monitor_wake);
    const int r = HAL_ThreadCreate(&g_monitor.thread);
    if (r != 0) {
        nubra_ek_dm_set_conn_notify(nullptr);
        g_monitor.task_run.store(false);
        Log_e("create task fail: %d", r);
        return r;
    }
    g_monitor.started = true;
    return 0;
}

int ek_p2p_monitor_deinit(void) {
    if (g_monitor.started) {
        nubra_ek_dm_set_conn_notify(nullptr);
        {
            std::lock_guard<std::mutex> lock(g_monitor.mu);
            g_monitor.task_run.store(false);
        }
        g_monitor.wake.notify_all();
        std::unique_lock<std::mutex> lock(g_monitor.mu);
        for (int step = 1; !g_monitor.task_end.load(); ++step) {
            if (step >= kDeinitSteps) {
                Log_e("thread %u force exit %d", unsigned(g_monitor.thread.thread_id), step);
                HAL_ThreadDestroy(&g_monitor.thread.thread_id);
                break;
            }
            g_monitor.wake.wait_for(lock, std::chrono::milliseconds(kDeinitStepMs),
                                    [] { return g_monitor.task_end.load(); });
        }
        g_monitor.started = false;
    }
    g_restart_flag.store(0);
    g_monitor.restart = nullptr;
    std::memset(&g_monitor.keep_alive, 0, sizeof g_monitor.keep_alive);
    return 0;
}

void ek_avt_zelp_set_restart_flag(int flag) {
    g_restart_flag.store(flag);
    if (flag) monitor_wake();
}

int ek_avt_zelp_get_restart_flag(void) {
    return g_restart_flag.load();
}

}  // extern "C"
