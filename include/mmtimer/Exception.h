/// \file
/// The base exception class of the component layer: one message, one class name. Public.
#pragma once

#include <exception>
#include <string>

namespace platform {

/// An error with one message (UTF-8). Classes derived with PLATFORM_DECLARE_EXCEPTION report
/// their own name through ClassName(), so an error report can name the class without RTTI tricks.
class Exception : public std::exception {
public:
    /// An error whose message is Message.
    explicit Exception(std::string Message)
        : m_message(std::move(Message))
    {
    }

    /// The message, as given.
    const std::string &Message() const noexcept { return m_message; }
    /// The message, as std::exception gives it.
    const char *what() const noexcept override { return m_message.c_str(); }
    /// The name of the class, "Exception" here; a class declared with
    /// PLATFORM_DECLARE_EXCEPTION(Name) answers "Name".
    virtual const char *ClassName() const noexcept { return "Exception"; }

private:
    std::string m_message;
};

} // namespace platform

/// Declares an exception class Name derived directly from platform::Exception, with its
/// constructors, whose ClassName() is "Name".
#define PLATFORM_DECLARE_EXCEPTION(Name)                                                           \
    class Name : public ::platform::Exception {                                                    \
    public:                                                                                        \
        using ::platform::Exception::Exception;                                                    \
        const char *ClassName() const noexcept override { return #Name; }                          \
    }
