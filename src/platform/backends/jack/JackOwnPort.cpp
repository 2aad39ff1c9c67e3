/*
 * Holds one registered JACK port for as long as anyone shares it. make() registers the port and
 * hands out shared ownership; the last owner to let go unregisters it and ends the client's use
 * for it.
 */
#include "platform/backends/jack/JackOwnPort_p.h"

#include "platform/backends/jack/JackClient_p.h"

namespace tq3::backend {

std::shared_ptr<JackOwnPort> JackOwnPort::make(const std::shared_ptr<JackClient>& client,
                                               const std::string& name, unsigned long flags)
{
    std::lock_guard calls(JackClient::callMutex());
    jack_port_t* port = client->registerNamedPort(name, flags);
    if (!port)
        return nullptr;
    return std::shared_ptr<JackOwnPort>(
        new JackOwnPort(client, port, (flags & JackPortIsOutput) != 0));
}

JackOwnPort::JackOwnPort(std::shared_ptr<JackClient> client, jack_port_t* port, bool output)
    : m_client(std::move(client)), m_port(port), m_fullName(jack_port_name(port)),
      m_output(output)
{
}

JackOwnPort::~JackOwnPort()
{
    // Taken here, so the last reference must not be dropped where waiting for this mutex could
    // block the real-time thread.
    std::lock_guard calls(JackClient::callMutex());
    if (!m_client->dead())
        jack_port_unregister(m_client->handle(), m_port);
    m_client->endPort();
}

} // namespace tq3::backend
