// A label that reports clicks with their position, and can act as a link: while it
// has a link it shows the pointing hand and a click opens the link.
#pragma once

#include <QLabel>
#include <functional>
#include <optional>
#include <string>

namespace kova {

class ClickableLabel : public QLabel {
  public:
    explicit ClickableLabel(QWidget* parent = nullptr);

    // Called on a mouse release over the label, with the position in the label.
    std::function<void(QPoint)> onClick;
    // Opens links (the default browser).
    std::function<void(const std::string&)> openLink;

    void setLinkURL(std::optional<std::string> url);
    [[nodiscard]] const std::optional<std::string>& linkURL() const { return linkURL_; }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    std::optional<std::string> linkURL_;
};

}  // namespace kova
