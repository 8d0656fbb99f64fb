// The peripheral role: `Server` and its records, with the C++ names. Values are bytes both ways; the read and
// write callbacks run Python on the server's event queue, and refuse a central with `AttError(code)`.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <tavrin/Tavrin.h>

#include "Bindings.h"
#include "Conversions.h"
#include "Gil.h"

namespace tavrin_py {

namespace {

using Tavrin::Central;
using Tavrin::Server;

using ServerHolder = std::unique_ptr<Server, ReleasingDelete<Server>>;

const auto kNoGil = py::call_guard<py::gil_scoped_release>();

// The Python class of ATT refusals, set once by bindServer.
PyObject* att_error_type = nullptr;

// Any bytes-like object (bytes, bytearray, memoryview), never text.
std::string bytesOf(py::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr()) && !PyLong_Check(value.ptr())) {
        if (PyObject* bytes = PyBytes_FromObject(value.ptr())) {
            std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
            Py_DECREF(bytes);
            return out;
        }
        PyErr_Clear();
    }
    throw py::type_error(std::string(what) + " must be a bytes-like object, not " +
                         std::string(py::str(value.get_type().attr("__name__"))));
}

// Calls `fn` with `arguments` (new references, dropped here once the call returned); the caller holds the GIL.
// The result is a new reference.
PyObject* call(py::handle fn, std::initializer_list<PyObject*> arguments) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(arguments.size()));
    Py_ssize_t i = 0;
    bool complete = tuple != nullptr;
    for (PyObject* a : arguments) {
        complete = complete && a != nullptr;
        if (tuple != nullptr && a != nullptr) {
            PyTuple_SET_ITEM(tuple, i, a);  // the tuple takes the reference
        } else if (a != nullptr) {
            Py_DECREF(a);
        }
        ++i;
    }
    if (!complete) {
        Py_XDECREF(tuple);
        throw py::error_already_set();
    }
    PyObject* result = PyObject_Call(fn.ptr(), tuple, nullptr);
    Py_DECREF(tuple);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return result;
}

// The code a raised AttError carries (its first argument), else that of "unlikely error".
uint8_t codeOf(py::error_already_set& e) {
    py::object args = e.value().attr("args");
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 0) {
        PyObject* first = PyTuple_GET_ITEM(args.ptr(), 0);
        if (PyLong_Check(first)) {
            // A code that is no ATT error's (0 is success, over 0xFF does not fit) is an unlikely error.
            const long code = PyLong_AsLong(first);
            if (code > 0 && code <= 0xFF) {
                return static_cast<uint8_t>(code);
            }
            PyErr_Clear();
        }
    }
    return Tavrin::AttError::UnlikelyError;
}

// Runs a callback's Python; an AttError it raises comes back as Tavrin::AttError, anything else as any callback's
// failure (logged by the server, which answers the central with an error).
template <typename Body>
void runCallback(Body&& body) {
    std::optional<uint8_t> refused;
    runPython([&] {
        try {
            body();
        } catch (py::error_already_set& e) {
            if (!e.matches(att_error_type)) {
                throw;
            }
            refused = codeOf(e);
        }
    });
    if (refused) {
        throw Tavrin::AttError(*refused, "refused by the Python callback");
    }
}

std::function<std::string(const Central&, uint16_t)> readCallback(const py::object& fn) {
    requireCallable(fn, "on_read", true);
    if (fn.is_none()) {
        return nullptr;
    }
    auto ref = std::make_shared<PyRef>(fn);
    return [ref](const Central& central, uint16_t offset) {
        std::string value;
        runCallback([&] {
            // Plain references only, dropped once the call returned (see ThreadEnd).
            PyObject* result = call(ref->get(), {py::cast(central).release().ptr(), PyLong_FromLong(offset)});
            struct Drop {
                PyObject* object;
                ~Drop() { Py_DECREF(object); }
            } drop{result};
            value = bytesOf(result, "on_read's result");
        });
        return value;
    };
}

std::function<void(const Central&, const std::string&, uint16_t)> writeCallback(const py::object& fn) {
    requireCallable(fn, "on_write", true);
    if (fn.is_none()) {
        return nullptr;
    }
    auto ref = std::make_shared<PyRef>(fn);
    return [ref](const Central& central, const std::string& value, uint16_t offset) {
        runCallback([&] {
            Py_DECREF(call(ref->get(), {py::cast(central).release().ptr(),
                                        PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())),
                                        PyLong_FromLong(offset)}));
        });
    };
}

std::function<void(Central)> centralCallback(const py::object& fn, const char* what) {
    requireCallable(fn, what, true);
    if (fn.is_none()) {
        return nullptr;
    }
    auto ref = std::make_shared<PyRef>(fn);
    return [ref](Central central) { runPython([&] { callOne(ref->get(), py::cast(central).release().ptr()); }); };
}

std::function<void(Central, std::string, std::string)> subscriptionCallback(const py::object& fn, const char* what) {
    requireCallable(fn, what, true);
    if (fn.is_none()) {
        return nullptr;
    }
    auto ref = std::make_shared<PyRef>(fn);
    return [ref](Central central, std::string service, std::string characteristic) {
        runPython([&] {
            Py_DECREF(call(ref->get(), {py::cast(central).release().ptr(), py::str(service).release().ptr(),
                                        py::str(characteristic).release().ptr()}));
        });
    };
}

template <typename Wrapped>
void setCallback(Server& server, void (Server::*setter)(Wrapped), Wrapped wrapped) {
    py::gil_scoped_release release;
    (server.*setter)(std::move(wrapped));
}

}  // namespace

void bindServer(py::module_& m, py::object base_error) {
    static py::exception<Tavrin::AttError> att(m, "AttError", base_error.ptr());
    att_error_type = att.ptr();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const Tavrin::AttError& e) {
            PyErr_SetObject(att_error_type, py::make_tuple(e.code(), e.what()).ptr());
        }
    });

    py::enum_<Tavrin::Security>(m, "Security")
        .value("NONE", Tavrin::Security::None)
        .value("ENCRYPTED", Tavrin::Security::Encrypted)
        .value("AUTHENTICATED", Tavrin::Security::Authenticated);

    py::class_<Central>(m, "Central")
        .def_readonly("address", &Central::address)
        .def_readonly("mtu", &Central::mtu)
        .def("__repr__",
             [](const Central& c) { return "Central(" + c.address + ", mtu " + std::to_string(c.mtu) + ")"; });

    py::class_<Tavrin::LocalDescriptor>(m, "LocalDescriptor")
        .def(py::init([](std::string uuid, const py::object& value) {
                 return Tavrin::LocalDescriptor{std::move(uuid), bytesOf(value, "value")};
             }),
             py::arg("uuid"), py::arg("value"));

    py::class_<Tavrin::LocalCharacteristic>(m, "LocalCharacteristic")
        .def(py::init([](std::string uuid, bool can_read, bool can_write, bool can_write_without_response,
                         bool can_notify, bool can_indicate, Tavrin::Security read_security,
                         Tavrin::Security write_security, const py::object& value, const py::object& on_read,
                         const py::object& on_write, std::vector<Tavrin::LocalDescriptor> descriptors) {
                 Tavrin::LocalCharacteristic c;
                 c.uuid = std::move(uuid);
                 c.can_read = can_read;
                 c.can_write = can_write;
                 c.can_write_without_response = can_write_without_response;
                 c.can_notify = can_notify;
                 c.can_indicate = can_indicate;
                 c.read_security = read_security;
                 c.write_security = write_security;
                 c.value = bytesOf(value, "value");
                 c.on_read = readCallback(on_read);
                 c.on_write = writeCallback(on_write);
                 c.descriptors = std::move(descriptors);
                 return c;
             }),
             py::arg("uuid"), py::kw_only(), py::arg("can_read") = false, py::arg("can_write") = false,
             py::arg("can_write_without_response") = false, py::arg("can_notify") = false,
             py::arg("can_indicate") = false, py::arg("read_security") = Tavrin::Security::None,
             py::arg("write_security") = Tavrin::Security::None, py::arg("value") = py::bytes(),
             py::arg("on_read") = py::none(), py::arg("on_write") = py::none(),
             py::arg("descriptors") = std::vector<Tavrin::LocalDescriptor>{});

    py::class_<Tavrin::LocalService>(m, "LocalService")
        .def(py::init([](std::string uuid, std::vector<Tavrin::LocalCharacteristic> characteristics, bool primary) {
                 return Tavrin::LocalService{std::move(uuid), primary, std::move(characteristics)};
             }),
             py::arg("uuid"), py::arg("characteristics"), py::kw_only(), py::arg("primary") = true);

    py::class_<Tavrin::Advertisement>(m, "Advertisement")
        .def(py::init([](std::optional<std::string> local_name, std::vector<std::string> service_uuids,
                         const py::dict& manufacturer_data, const py::dict& service_data, bool include_tx_power,
                         bool connectable) {
                 Tavrin::Advertisement a;
                 a.local_name = std::move(local_name);
                 a.service_uuids = std::move(service_uuids);
                 for (auto item : manufacturer_data) {
                     a.manufacturer_data[item.first.cast<uint16_t>()] = bytesOf(item.second, "manufacturer data");
                 }
                 for (auto item : service_data) {
                     a.service_data[item.first.cast<std::string>()] = bytesOf(item.second, "service data");
                 }
                 a.include_tx_power = include_tx_power;
                 a.connectable = connectable;
                 return a;
             }),
             py::kw_only(), py::arg("local_name") = py::none(), py::arg("service_uuids") = std::vector<std::string>{},
             py::arg("manufacturer_data") = py::dict(), py::arg("service_data") = py::dict(),
             py::arg("include_tx_power") = false, py::arg("connectable") = true);

    py::class_<Server, ServerHolder>(m, "Server")
        .def(py::init<const Tavrin::Adapter&>(), py::arg("adapter"), kNoGil)
        .def("initialized", &Server::initialized)
        .def("is_enabled", &Server::is_enabled, kNoGil)
        .def("request_limit",
             [](Server& s) {
                 py::gil_scoped_release release;
                 return static_cast<double>(s.request_limit().count()) / 1000.0;
             })
        .def(
            "set_request_limit",
            [](Server& s, const py::object& limit) {
                auto ms = durationFromPython(limit, "the request limit");
                py::gil_scoped_release release;
                s.set_request_limit(ms);
            },
            py::arg("limit"))
        .def("add_service", &Server::add_service, py::arg("service"), kNoGil)
        .def("remove_service", &Server::remove_service, py::arg("service"), kNoGil)
        .def("services", &Server::services, kNoGil)
        .def("start_advertising", &Server::start_advertising, py::arg("advertisement"), kNoGil)
        .def("stop_advertising", &Server::stop_advertising, kNoGil)
        .def("is_advertising", &Server::is_advertising, kNoGil)
        .def(
            "value",
            [](Server& s, const std::string& service, const std::string& characteristic) {
                std::string value;
                {
                    py::gil_scoped_release release;
                    value = s.value(service, characteristic);
                }
                return py::bytes(value);
            },
            py::arg("service"), py::arg("characteristic"))
        .def(
            "notify",
            [](Server& s, const std::string& service, const std::string& characteristic, const py::object& value) {
                std::string bytes = bytesOf(value, "value");
                py::gil_scoped_release release;
                s.notify(service, characteristic, bytes);
            },
            py::arg("service"), py::arg("characteristic"), py::arg("value"))
        .def("centrals", &Server::centrals, kNoGil)
        .def(
            "set_callback_on_central_connected",
            [](Server& s, const py::object& fn) {
                setCallback(s, &Server::set_callback_on_central_connected,
                            centralCallback(fn, "set_callback_on_central_connected's callback"));
            },
            py::arg("callback").none(true))
        .def(
            "set_callback_on_central_disconnected",
            [](Server& s, const py::object& fn) {
                setCallback(s, &Server::set_callback_on_central_disconnected,
                            centralCallback(fn, "set_callback_on_central_disconnected's callback"));
            },
            py::arg("callback").none(true))
        .def(
            "set_callback_on_subscribed",
            [](Server& s, const py::object& fn) {
                setCallback(s, &Server::set_callback_on_subscribed,
                            subscriptionCallback(fn, "set_callback_on_subscribed's callback"));
            },
            py::arg("callback").none(true))
        .def(
            "set_callback_on_unsubscribed",
            [](Server& s, const py::object& fn) {
                setCallback(s, &Server::set_callback_on_unsubscribed,
                            subscriptionCallback(fn, "set_callback_on_unsubscribed's callback"));
            },
            py::arg("callback").none(true));
}

}  // namespace tavrin_py
